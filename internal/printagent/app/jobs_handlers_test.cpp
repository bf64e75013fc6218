// queue_seconds through the print route, the jobs API and the 503s, in
// process, with a printer port that refuses connections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "printagent/base/files.h"
#include "printagent/app/server.h"
#include "tests/support/base64.h"
#include "tests/support/fake_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/request.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/eventually.h"

namespace printagent::app {
namespace {

using nlohmann::json;

// Shares one spool directory between all servers a test makes. It outlives them, which is what
// lets a test restart the agent by destroying one server and making another.
class KeptJobsApi : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::RefusingPort off;
  testsupport::LogCapture log;
  // Copied into the config by makeServer, so a test has to change it before that call.
  jobs::Bounds bounds;

  // As the agent starts one: the kept jobs taken up before serving.
  Server makeServer() {
    Server server = NewServer(Config{.Port = 0, .BindHost = "127.0.0.1", .Version = "9.9.9", .Platform = "linux/amd64",
                                     .SpoolDir = dir.file("spool"), .KeptJobs = bounds});
    server.loadKeptJobs();
    return server;
  }
  // Fields in extra replace those of the same name, so a test can add queue_seconds or override
  // the port.
  json job(json extra = json::object()) const {
    json body = {{"address", "127.0.0.1"}, {"port", off.port()}, {"data_base64", testsupport::base64Encode("ticket")}};
    body.update(extra);
    return body;
  }
  static Response call(const Server& s, http::verb method, const std::string& target, const std::string& body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return testsupport::serve(s, testsupport::makeRequest(method, target, headers, body));
  }
  // Does not throw on a body that is not JSON, so the caller's own check reports the failure.
  static json bodyOf(const Response& w) { return json::parse(w.body(), nullptr, false); }
  // A directory that cannot be listed counts as empty.
  std::size_t spoolFiles() const {
    auto names = base::listFiles(dir.file("spool"));
    return names.ok() ? names->size() : 0;
  }
};

// The last two cases show that 0 and null mean no queue time: the job is tried at once and the
// request gets the connect error as a plain 400, where a kept job would get 202.
TEST_F(KeptJobsApi, QueueSecondsIsAnIntegerFromOneToADay) {
  const Server server = makeServer();
  const std::string invalid = "invalid queue_seconds: 1 to 86400, or 0 for none";
  const struct {
    const char* name;
    json value;
    int status;
    // Only the start is compared, because the connect message goes on with a port that differs
    // from run to run.
    std::string message;  // a prefix
  } cases[] = {
      {"a string", "60", 400, "invalid json"},
      {"a fraction", 1.5, 400, "invalid json"},
      {"86401", 86401, 400, invalid},
      {"negative", -1, 400, invalid},
      {"0: answered at once", 0, 400, "connect 127.0.0.1:"},
      {"null: answered at once", nullptr, 400, "connect 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response w = call(server, http::verb::post, "/print", job({{"queue_seconds", c.value}}).dump());
    EXPECT_EQ(static_cast<int>(w.result()), c.status) << w.body();
    EXPECT_TRUE(bodyOf(w).value("message", "").starts_with(c.message)) << w.body();
  }
  // The spooler keeps "usb" documents itself: the key changes nothing there.
  const Response usb = call(server, http::verb::post, "/print",
                            json({{"conn_type", "usb"}, {"printer_name", "no such printer here"}, {"queue_seconds", 60},
                                  {"data_base64", testsupport::base64Encode("ticket")}})
                                .dump());
  EXPECT_EQ(usb.result(), http::status::bad_request) << usb.body();
  // Covers all the requests above: none of them may leave a file behind.
  EXPECT_EQ(spoolFiles(), 0u);
}

// Follows one job through two servers. The inner block ends the first server before the second one
// opens the same spool directory, and the id is kept outside it to recognise the job after the
// restart.
TEST_F(KeptJobsApi, UnreachablePrinterKeepsTheJobAndTheJobsApiFollowsIt) {
  std::string id;
  {
    const Server server = makeServer();
    const std::vector<std::pair<std::string, std::string>> key = {{"Idempotency-Key", "order-4711"}};
    const Response w = call(server, http::verb::post, "/print", job({{"queue_seconds", 600}}).dump(), key);
    ASSERT_EQ(w.result(), http::status::accepted) << w.body();
    id = bodyOf(w)["data"].value("job_id", "");
    // Compared as text, since pages rely on the exact bytes: dump sorts the keys as encodeJSON
    // does, and the line feed is the one it appends.
    EXPECT_EQ(w.body(), json({{"code", 1}, {"data", {{"job_id", id}, {"printed", false}, {"queued", true}}},
                              {"message", "queued"}}).dump() + "\n");
    EXPECT_EQ(spoolFiles(), 1u);
    EXPECT_EQ(log.count("[print] job=" + id + " queued for up to 600 s"), 1) << log.text();

    // The page's retry: the same job, not a second one.
    const Response again = call(server, http::verb::post, "/print", job({{"queue_seconds", 600}}).dump(), key);
    EXPECT_EQ(again.result(), http::status::accepted);
    // The id shows that the repeat got the stored outcome; duplicate is the field that tells it
    // from the first answer, which had none.
    EXPECT_EQ(bodyOf(again)["data"].value("job_id", ""), id);
    EXPECT_EQ(bodyOf(again)["data"].value("duplicate", false), true);
    EXPECT_EQ(spoolFiles(), 1u);

    const json list = bodyOf(call(server, http::verb::get, "/jobs"));
    ASSERT_EQ(list["data"]["jobs"].size(), 1u) << list;
    const json& listed = list["data"]["jobs"][0];
    EXPECT_EQ(listed["job_id"], id);
    EXPECT_EQ(listed["state"], "queued");
    // The size of the decoded "ticket", not of its eight base64 characters.
    EXPECT_EQ(listed["bytes"], 6);
    // The repeat above also left its mark on the job itself.
    EXPECT_EQ(listed["duplicate"], true);
    EXPECT_EQ(listed["confirmed"], false);
    // Not an exact count, because the queue goes on trying by itself while the test runs.
    EXPECT_GE(listed["attempts"].get<int>(), 1);
    EXPECT_TRUE(listed["last_error"].get<std::string>().starts_with("connect 127.0.0.1:")) << listed;
    EXPECT_EQ(listed["last_error_code"], "printer_refused") << listed;  // the code a failure answer carries
    const std::string name = "127.0.0.1:" + std::to_string(off.port());
    EXPECT_EQ(listed["printer"],
              json({{"address", "127.0.0.1"}, {"conn_type", "lan"}, {"name", name}, {"port", off.port()}}));
    // Only the form is checked, as the offset depends on the zone of the machine that runs the
    // test.
    EXPECT_TRUE(std::regex_match(listed["received"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << listed["received"];
    EXPECT_EQ(list.dump().find(testsupport::base64Encode("ticket")), std::string::npos);  // never the bytes
    EXPECT_EQ(list["data"]["printers"][0]["waiting"], 1);

    EXPECT_EQ(bodyOf(call(server, http::verb::get, "/jobs?id=" + id))["data"]["job_id"], id);
    const Response missing = call(server, http::verb::get, "/jobs?id=nope");
    EXPECT_EQ(missing.result(), http::status::not_found);
    EXPECT_EQ(bodyOf(missing)["message"], "job not found");
  }
  // Restarted: the job is there again, and so is its key.
  const Server server = makeServer();
  // Just the second start may log this; the first found an empty directory.
  EXPECT_EQ(log.count(": 1 kept jobs"), 1) << log.text();
  // The same key and body as before the restart. Had the key been lost, this would be kept as a
  // second job, with a new id and a second file.
  const Response after = call(server, http::verb::post, "/print", job({{"queue_seconds", 600}}).dump(),
                              {{"Idempotency-Key", "order-4711"}});
  EXPECT_EQ(after.result(), http::status::accepted);
  EXPECT_EQ(bodyOf(after)["data"].value("job_id", ""), id);
  EXPECT_EQ(spoolFiles(), 1u);
  // Tried at once after the start (it is "queued" from the load on, so the
  // attempt is what to wait for); cancelled while it waits for the next try.
  const auto triedAgain = [&] {
    const json job = bodyOf(call(server, http::verb::get, "/jobs?id=" + id))["data"];
    return job["state"] == "queued" && job["attempts"].get<int>() >= 1;
  };
  // Polls every 5 ms and gives up after 30 s, so a slow machine does not fail the test.
  ASSERT_TRUE(testsupport::eventually(triedAgain, std::chrono::seconds(30), std::chrono::milliseconds(5)));

  // The rows run in order and share the job: "again" gets its 409 only because the row before it
  // cancelled the job. That job is still known, which is what separates it from the 404 of an id
  // never seen.
  const struct {
    const char* name;
    std::string body;
    int status;
    const char* message;
  } cancels[] = {
      {"kept job", json({{"job_id", id}}).dump(), 200, "OK"},
      {"again", json({{"job_id", id}}).dump(), 409, "job is not queued"},
      {"unknown", R"({"job_id":"nope"})", 404, "job not found"},
      {"no id", "{}", 400, "job_id required"},
      {"the key in capitals, as /print reads keys", json({{"JOB_ID", "nope"}}).dump(), 404, "job not found"},
      {"not json", "job", 400, "invalid json"},
  };
  for (const auto& c : cancels) {
    SCOPED_TRACE(c.name);
    const Response w = call(server, http::verb::post, "/jobs/cancel", c.body);
    EXPECT_EQ(static_cast<int>(w.result()), c.status) << w.body();
    EXPECT_EQ(bodyOf(w)["message"], c.message);
  }
  // Cancelling removes the file but not the record, so the page can still look the job up.
  EXPECT_EQ(bodyOf(call(server, http::verb::get, "/jobs?id=" + id))["data"]["state"], "cancelled");
  EXPECT_EQ(spoolFiles(), 0u);
  // Each of the two routes takes a single method, and the wrong one is refused before any query or
  // body is read.
  EXPECT_EQ(call(server, http::verb::get, "/jobs/cancel").result(), http::status::method_not_allowed);
  EXPECT_EQ(call(server, http::verb::post, "/jobs").result(), http::status::method_not_allowed);
}

// With room for one job, the first request fills the queue and the second must be turned away. The
// refusal has to match the transport's own 503 in its CORS header, or a page could not read it.
TEST_F(KeptJobsApi, FullQueueAnswers503AsTheTransportDoesAndKeepsNothing) {
  bounds.jobs = 1;
  const Server server = makeServer();
  // A page's request: its printer must be where the agent lets pages print.
  const auto bridge = testsupport::RefusingPort::asBridge();
  json pageJob = job({{"queue_seconds", 60}});
  // Points the job at the bridge's port, which also refuses connections, so the job is queued and
  // holds the only place.
  pageJob["port"] = bridge->port();
  const std::vector<std::pair<std::string, std::string>> origin = {{"Origin", "https://pos.example"}};
  ASSERT_EQ(call(server, http::verb::post, "/print", pageJob.dump(), origin).result(), http::status::accepted);
  // The same body as before, but the first request carried no key, so this is a new job and not a
  // repeat.
  const Response full = call(server, http::verb::post, "/print", pageJob.dump(),
                             {{"Origin", "https://pos.example"}, {"Idempotency-Key", "k2"}});
  EXPECT_EQ(full.result(), http::status::service_unavailable);
  // The exact text again: no job_id in data, since no job was kept.
  EXPECT_EQ(full.body(),
            json({{"code", 0}, {"data", {{"error", "queue_full"}}}, {"message", "print queue full"}}).dump() + "\n");
  EXPECT_EQ(full[http::field::content_type], "application/json");
  const Response transport =
      server.refuse(http::status::service_unavailable,
                    testsupport::makeRequest(http::verb::post, "/print", {{"Origin", "https://pos.example"}}, ""));
  EXPECT_EQ(full[http::field::access_control_allow_origin], transport[http::field::access_control_allow_origin]);
  // Without this, two missing headers would pass as equal above.
  EXPECT_FALSE(full[http::field::access_control_allow_origin].empty());
  // The first job's file only.
  EXPECT_EQ(spoolFiles(), 1u);
  // Nothing was claimed: the key prints when the page tries again.
  const Response retry = call(server, http::verb::post, "/print", job({{"queue_seconds", 60}}).dump(),
                              {{"Idempotency-Key", "k2"}});
  EXPECT_EQ(retry.result(), http::status::service_unavailable);
  EXPECT_EQ(bodyOf(retry).value("message", ""), "print queue full");
}

}  // namespace
}  // namespace printagent::app
