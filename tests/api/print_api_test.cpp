// The print API of the real agent, over HTTPS, with fake network printers on
// 127.0.0.1: what reaches the printer, how the target is normalised, the
// refusals, a printer that never reads, and the test receipt's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "printagent/base/env.h"
#include "printagent/escpos/test_receipt.h"
#include "tests/support/agent_process.h"
#include "tests/support/base64.h"
#include "tests/support/fake_printer.h"
#include "tests/support/https_client.h"
#include "tests/support/sanitizers.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AgentHome;
using testsupport::AgentProcess;
using testsupport::FakePrinter;
using testsupport::HttpClient;
using testsupport::HttpResponse;

const std::regex kJobId("[-0-9A-Za-z_]{16}");
const std::string kBluetooth = "bluetooth printing is not supported yet; use LAN or USB";

// A refusal before any job: its text and its code, no job id.
std::string failure(const std::string& message, const std::string& code) {
  return json({{"code", 0}, {"data", {{"error", code}}}, {"message", message}}).dump() + "\n";
}

// A job's answer: status, code, message, and data with the job's id and
// whatever else the answer says (printed, confirmed, duplicate).
struct JobAnswer {
  int status = 0;
  json data;
  std::string message;
  std::string jobId() const { return data.value("job_id", ""); }
};

JobAnswer jobAnswer(const HttpResponse& r) {
  const json body = json::parse(r.body, nullptr, false);
  EXPECT_TRUE(body.is_object()) << r.body;
  if (!body.is_object()) return {r.status, json::object(), ""};
  EXPECT_EQ(body.value("code", -1), r.status == 200 ? 1 : 0) << r.body;
  JobAnswer a{r.status, body.value("data", json::object()), body.value("message", "")};
  EXPECT_TRUE(std::regex_match(a.jobId(), kJobId)) << r.body;
  return a;
}

// A success: printed, confirmed as given, its id; nothing else in data.
std::string expectPrinted(const HttpResponse& r, bool confirmed = true) {
  const JobAnswer a = jobAnswer(r);
  EXPECT_EQ(a.status, 200) << r.body;
  EXPECT_EQ(a.message, "OK");
  EXPECT_EQ(a.data, json({{"confirmed", confirmed}, {"job_id", a.jobId()}, {"printed", true}})) << r.body;
  return a.jobId();
}

// One agent with TLS for the whole suite; each test uses its own printers,
// so their log lines and jobs never mix.
class PrintApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new AgentHome();
    port_ = testsupport::freePort();
    agent_ = new AgentProcess(*home_, {"-port", std::to_string(port_), "-tls-dir", home_->root() + "/tls"});
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete home_;
  }
  void SetUp() override {
    ASSERT_TRUE(agent_->waitHealthy(port_, caFile())) << agent_->describe();
  }

  static std::string caFile() { return home_->root() + "/tls/ca.pem"; }
  static std::unique_ptr<HttpClient> client() {
    testsupport::ClientOptions options;
    options.caFile = caFile();
    options.timeout = 60s * testsupport::kSlowdown;
    return std::make_unique<HttpClient>(port_, options);
  }
  static HttpResponse post(const std::string& target, const std::string& body) {
    auto r = client()->request("POST", target, {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : HttpResponse{};
  }
  static HttpResponse postWithKey(const std::string& target, const std::string& body, const std::string& key) {
    auto r = client()->request("POST", target, {{"Content-Type", "application/json"}, {"Idempotency-Key", key}}, body);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : HttpResponse{};
  }
  static int logLines(const std::string& text) {
    int n = 0;
    for (const std::string& line : home_->agentLogLines()) n += line.find(text) != std::string::npos;
    return n;
  }

  static AgentHome* home_;
  static AgentProcess* agent_;
  static int port_;
};
AgentHome* PrintApiTest::home_ = nullptr;
AgentProcess* PrintApiTest::agent_ = nullptr;
int PrintApiTest::port_ = 0;

TEST_F(PrintApiTest, JobBytesArriveExactlyWhateverTheSpelling) {
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));

  struct Case {
    const char* name;
    json body;  // "address", "port" and "data_base64" are filled per case
    std::string job;
    const char* type;  // as the dispatcher logs it
  };
  std::vector<Case> cases = {
      {"conn_type LAN with a trailing space", {{"conn_type", "LAN "}, {"address", " 127.0.0.1 "}}, "\x1b@hello\n", "lan"},
      {"no conn_type", json::object(), everyByte, "lan"},
      {"capital keys", {{"CONN_TYPE", "WiFi"}}, std::string("\x00\x01\x02", 3), "wifi"},
      {"an extra key", {{"conn_type", "network"}, {"job_no", 4711}, {"meta", {{"port", "x"}}}}, "extra", "network"},
      {"a large job", {{"conn_type", "lan"}}, std::string(3 << 20, 'L') + everyByte, "lan"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto printer = FakePrinter::recording();
    const bool capitals = c.body.contains("CONN_TYPE");
    if (!c.body.contains("address")) c.body[capitals ? "ADDRESS" : "address"] = "127.0.0.1";
    c.body[capitals ? "PORT" : "port"] = printer->port();
    c.body[capitals ? "DATA_BASE64" : "data_base64"] = testsupport::base64Encode(c.job);

    const HttpResponse r = post("/print", c.body.dump());
    const std::string id = expectPrinted(r);
    const auto job = printer->awaitJob(0, 20s);
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(*job == c.job) << "received " << job->size() << " bytes, sent " << c.job.size();
    EXPECT_EQ(printer->connectionCount(), 1u);
    EXPECT_EQ(logLines(std::string("[print] type=") + c.type + " addr=127.0.0.1 name= bytes=" +
                       std::to_string(c.job.size()) + " job=" + id),
              1)
        << home_->agentLog();
    EXPECT_EQ(logLines("[print] job=" + id + " printed confirmed"), 1) << home_->agentLog();
  }
}

// True once one of the printer's connections delivered exactly this job.
// (Another test may briefly send its own job to the shared port 9100.)
bool receivedJob(const FakePrinter& printer, const std::string& job) {
  return testsupport::eventually(
      [&] {
        const auto jobs = printer.jobs();
        return std::find(jobs.begin(), jobs.end(), job) != jobs.end();
      },
      20s);
}

// End to end, one case: port 0 prints on 9100. The other ports that mean
// 9100 are the printer package's table; null is the decoder's.
TEST_F(PrintApiTest, PortZeroMeansNineThousandOneHundred) {
  std::unique_ptr<FakePrinter> on9100;
  try {
    on9100 = FakePrinter::recordingOn("127.0.0.1", 9100);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "127.0.0.1:9100 is taken here: " << e.what();
  }
  const std::string job = "job for port 0";
  const HttpResponse r =
      post("/print", json({{"address", "127.0.0.1"}, {"port", 0}, {"data_base64", testsupport::base64Encode(job)}}).dump());
  expectPrinted(r);
  EXPECT_TRUE(receivedJob(*on9100, job));
}

TEST_F(PrintApiTest, RefusalsAnswer400WithTheirText) {
  testsupport::RefusingPort refusing;
  const std::string job = testsupport::base64Encode("job");
  // Bodies a JSON library would not write: 30 MiB of bytes that are not
  // UTF-8 in the address, each of which the decoder widens to U+FFFD.
  const std::string notUTF8 = "{\"address\":\"" + std::string(30 << 20, '\x80') + "\",\"data_base64\":\"" + job + "\"}";
  std::string widened64;
  for (int i = 0; i < 21; ++i) widened64 += "\uFFFD";  // 63 bytes
  const std::string nul("127.0.0.1\0.printer-in-another-shop.example", 42);
  // A request fault is refused before it becomes a job: no id, no log
  // line, nothing kept. A printer's fault is a job's failure, with its id.
  const struct {
    const char* name;
    json body;
    std::string message;  // exact, or a prefix when it ends with ": "
    std::string code;     // data.error
    std::string detail = "";   // data.detail, for the refusals that carry one
    std::string rawBody = "";  // sent instead of body when set
  } cases[] = {
      {"bt", {{"conn_type", "bt"}, {"data_base64", job}}, kBluetooth, "invalid_request"},
      {"Bluetooth with a printer name", {{"conn_type", "BlueTooth"}, {"printer_name", "P"}, {"data_base64", job}},
       kBluetooth, "invalid_request"},
      {"unknown type", {{"conn_type", " Serial "}, {"data_base64", job}}, "unsupported conn_type: serial",
       "invalid_request"},
      {"no address", {{"conn_type", "lan"}, {"address", "  "}, {"data_base64", job}},
       "address required for LAN printer", "invalid_request"},
      {"blank printer name", {{"conn_type", "usb"}, {"printer_name", " "}, {"data_base64", job}},
       "printer_name required for USB printer", "invalid_request"},
      {"nothing listening",
       {{"address", "127.0.0.1"}, {"port", refusing.port()}, {"data_base64", job}},
       "connect 127.0.0.1:" + std::to_string(refusing.port()) + ": ", "printer_refused"},
      {"address carrying a port",
       {{"address", "127.0.0.1:" + std::to_string(refusing.port())}, {"data_base64", job}},
       "connect 127.0.0.1:" + std::to_string(refusing.port()) + ":9100: ", "invalid_request"},
      {"port out of range", {{"address", "127.0.0.1"}, {"port", 70000}, {"data_base64", job}},
       "connect 127.0.0.1:70000: ", "invalid_request"},
      // An empty job never reaches a printer, whatever its type.
      {"empty job", {{"conn_type", "bt"}, {"data_base64", ""}}, "data_base64 required", "invalid_data",
       "data_base64: empty"},
      {"job of line breaks only", {{"conn_type", "lan"}, {"data_base64", "\r\n"}}, "data_base64 required",
       "invalid_data", "data_base64: only line breaks"},
      {"string port", {{"port", "9100"}, {"data_base64", job}}, "invalid json", "invalid_json",
       "port: expected an integer"},
      // Values no printer can have are refused before any look-up, and
      // their echo is cut: the answer stays small whatever came in.
      {"30 MiB address of bytes that are not UTF-8", json::object(),
       "connect " + widened64 + "\u2026: invalid address", "invalid_request", "", notUTF8},
      {"30 MiB address of ASCII", {{"address", std::string(30 << 20, 'a')}, {"data_base64", job}},
       "connect " + std::string(64, 'a') + "\u2026: invalid address", "invalid_request"},
      {"NUL inside the address", {{"address", nul}, {"data_base64", job}}, "connect " + nul + ": invalid address",
       "invalid_request"},
      {"printer name longer than the spooler takes",
       {{"conn_type", "usb"}, {"printer_name", std::string(221, 'P')}, {"data_base64", job}},
       "open printer: printer name longer than 220 characters", "invalid_request"},
      {"1 MiB connection type", {{"conn_type", std::string(1 << 20, 'x')}, {"data_base64", job}},
       "unsupported conn_type: " + std::string(256, 'x') + "\u2026(+" + std::to_string((1 << 20) - 256) + " bytes)",
       "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = logLines("[print] ");
    const HttpResponse r = post("/print", c.rawBody.empty() ? c.body.dump() : c.rawBody);
    EXPECT_EQ(r.status, 400);
    EXPECT_LT(r.body.size(), 4096u);
    const json answer = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.body;
    EXPECT_EQ(answer["code"], 0);
    const std::string message = answer.value("message", "");
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    const bool job = c.code.starts_with("printer_");
    if (job) {
      // A job: its id and the code in data, nothing else there; the job and
      // its outcome logged.
      const std::string id = jobAnswer(r).jobId();
      EXPECT_EQ(answer["data"], json({{"error", c.code}, {"job_id", id}})) << r.body;
      EXPECT_EQ(logLines(" job=" + id), 2) << home_->agentLog();
      EXPECT_EQ(logLines("[print] job=" + id + " failed: "), 1) << home_->agentLog();
    } else {
      json data = {{"error", c.code}};
      if (!c.detail.empty()) data["detail"] = c.detail;
      EXPECT_EQ(answer["data"], data) << r.body;
    }
    EXPECT_EQ(logLines("[print] ") - before, job ? 2 : 0);
  }
}

TEST_F(PrintApiTest, StuckPrinterFailsAfterTheDeadlineWithoutBlockingOthers) {
  auto stuck = FakePrinter::neverReading();
  auto healthy = FakePrinter::recording();
  // Twice what the agent's send buffer can take (4 MiB at most on Linux);
  // the printer's receive buffer is tiny. Not more: sanitized builds decode
  // the body many times more slowly.
  const std::string big(8 << 20, 'S');
  const std::string body =
      json({{"address", "127.0.0.1"}, {"port", stuck->port()}, {"data_base64", testsupport::base64Encode(big)}}).dump();

  const auto started = std::chrono::steady_clock::now();
  auto stuckJob = std::async(std::launch::async, [&] { return post("/print", body); });
  ASSERT_TRUE(stuck->awaitConnections(1, 30s * testsupport::kSlowdown));

  // Meanwhile the agent answers at once.
  const auto t0 = std::chrono::steady_clock::now();
  auto health = client()->request("GET", "/health");
  ASSERT_TRUE(health.ok()) << health.error().text();
  EXPECT_EQ(health->status, 200);
  const HttpResponse other =
      post("/print", json({{"address", "127.0.0.1"}, {"port", healthy->port()}, {"data_base64", testsupport::base64Encode("next")}}).dump());
  expectPrinted(other);
  EXPECT_EQ(healthy->awaitJob(0, 5s), "next");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "other requests waited for the stuck job";
  EXPECT_EQ(stuckJob.wait_for(0s), std::future_status::timeout) << "the stuck job ended too early";

  const HttpResponse r = stuckJob.get();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 400);
  const std::string message = json::parse(r.body, nullptr, false).value("message", "");
  EXPECT_TRUE(message.starts_with("write: ")) << message;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 60s * testsupport::kSlowdown);
}

// Local time of the receipt's "Time: YYYY-MM-DD HH:MM:SS" line.
std::chrono::system_clock::time_point receiptTime(const std::string& receipt) {
  std::smatch m;
  const std::regex timeLine(R"(\nTime: (\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\n)");
  EXPECT_TRUE(std::regex_search(receipt, m, timeLine)) << receipt;
  if (m.empty()) return {};
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The receipt names the printer as the job's printer value does: the type
// and the address trimmed, the port the job went to.
TEST_F(PrintApiTest, TestReceiptDescribesThePrinter) {
  struct Case {
    const char* name;
    json body;  // "port" pointing at the fake printer is added
    std::string shop;
    std::int64_t paper;
  };
  const std::vector<Case> cases = {
      {"58 mm and a padded shop name", {{"conn_type", "LAN "}, {"address", " 127.0.0.1"}, {"paper_width", 58},
                                        {"shop_name", "  Caf\xC3\xA9 Nord  "}},
       "Caf\xC3\xA9 Nord", 58},
      {"defaults", {{"address", "127.0.0.1"}}, "Marvek", 80},
      {"blank shop and an odd width", {{"address", "127.0.0.1"}, {"shop_name", "   "}, {"paper_width", 76},
                                       {"data_base64", "ignored!"}},
       "Marvek", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto printer = FakePrinter::recording();
    json body = c.body;
    body["port"] = printer->port();
    const auto before = std::chrono::system_clock::now();
    const HttpResponse r = post("/print/test", body.dump());
    expectPrinted(r);
    const auto received = printer->awaitJob(0, 20s);
    ASSERT_TRUE(received.has_value());

    printagent::escpos::TestReceiptInfo info;
    info.ShopName = c.shop;
    info.ConnType = "lan";
    info.Address = "127.0.0.1";
    info.Port = printer->port();
    info.PaperWidth = c.paper;
    info.Version = "1.0.0";
    info.Platform = printagent::base::platformText();
    info.Time = receiptTime(*received);
    EXPECT_LE(std::chrono::abs(info.Time - before), 5s);
    EXPECT_EQ(*received, printagent::escpos::BuildTestReceipt(info));
  }
}

TEST_F(PrintApiTest, PrintersAnswerAnArray) {
  auto r = client()->request("GET", "/printers");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->status, 200) << r->body;
  const json answer = json::parse(r->body);
  EXPECT_EQ(answer["code"], 1);
  EXPECT_TRUE(answer["data"]["printers"].is_array()) << r->body;
}

std::string printBody(int port, const std::string& job) {
  return json({{"address", "127.0.0.1"}, {"port", port}, {"data_base64", testsupport::base64Encode(job)}}).dump();
}

std::string patterned(std::size_t size) {
  std::string job(size, '\0');
  for (std::size_t i = 0; i < size; ++i) job[i] = static_cast<char>(i * 31 + i / 977);
  return job;
}

// The hand-over, printer by printer: what the page is told and what the
// printer received.
TEST_F(PrintApiTest, HandOverIsConfirmedByThePrinterClosing) {
  const std::string small = patterned(2048);    // fits in the socket's send buffer
  const std::string large = patterned(8 << 20);  // does not
  struct Case {
    const char* name;
    std::unique_ptr<FakePrinter> printer;
    const std::string& job;
    int status;
    const char* outcome;  // printed confirmed / printed unconfirmed / the failure's start
    std::size_t received;  // the job's first bytes the printer read
  };
  Case cases[] = {
      {"closes at end of file", FakePrinter::recording(), small, 200, "printed confirmed", small.size()},
      {"one connection at a time", FakePrinter::oneAtATime(), small, 200, "printed confirmed", small.size()},
      {"keeps the connection open", FakePrinter::keepingOpen(), small, 200, "printed unconfirmed", small.size()},
      {"reads nothing", FakePrinter::neverReading(), small, 200, "printed unconfirmed", 0},
      {"resets after 64 bytes, job in the send buffer", FakePrinter::resettingAfter(64), small, 400,
       "write: the printer closed the connection before taking the whole job (2048 bytes sent): ", 64},
      {"resets after 64 KiB, job beyond the send buffer", FakePrinter::resettingAfter(64 << 10), large, 400,
       "write: the printer closed the connection before taking the whole job (", 64 << 10},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = post("/print", printBody(c.printer->port(), c.job));
    const JobAnswer a = jobAnswer(r);
    EXPECT_EQ(a.status, c.status) << r.body;
    const std::string outcome = c.outcome;
    if (c.status == 200) {
      EXPECT_EQ(a.data, json({{"confirmed", outcome == "printed confirmed"}, {"job_id", a.jobId()}, {"printed", true}}));
      EXPECT_EQ(logLines("[print] job=" + a.jobId() + " " + outcome), 1) << home_->agentLog();
    } else {
      EXPECT_EQ(a.data, json({{"error", "not_taken"}, {"job_id", a.jobId()}}));  // never "printed"
      EXPECT_TRUE(a.message.starts_with(outcome)) << a.message;
      EXPECT_EQ(logLines("[print] job=" + a.jobId() + " failed: \"" + outcome), 1) << home_->agentLog();
    }
    ASSERT_TRUE(c.received == 0 || c.printer->awaitBytes(0, c.received, 20s));
    const std::vector<std::string> got = c.printer->jobs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == c.job.substr(0, c.received)) << got[0].size() << " bytes received";
  }
}

// A kitchen burst: 20 tickets at once to a printer that resets a second
// connection. Each is sent once the one before is in the agent's line.
TEST_F(PrintApiTest, TwentyJobsToOnePrinterPrintWholeInArrivalOrder) {
  auto printer = FakePrinter::oneAtATime();
  constexpr int kJobs = 20;
  std::vector<std::string> jobs;  // whole before any sender reads it
  for (int i = 0; i < kJobs; ++i) jobs.push_back(patterned(480 + i));  // its size names it in the log
  std::vector<std::future<HttpResponse>> answers;
  for (int i = 0; i < kJobs; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] { return post("/print", printBody(printer->port(), jobs[i])); }));
    const std::string attempt = "name= bytes=" + std::to_string(480 + i) + " job=";
    testsupport::eventually([&] { return logLines(attempt) > 0; }, 30s, 2ms);
  }
  std::set<std::string> ids;
  for (auto& answer : answers) ids.insert(expectPrinted(answer.get()));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(printer->refusedCount(), 0u);
  EXPECT_EQ(printer->mostAtOnce(), 1u);
  ASSERT_EQ(printer->jobs().size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(printer->jobs()[i] == jobs[i]) << "connection " << i;
}

// A page that gives up waiting (a tablet closing its tab) does not take its
// ticket, or the ones after it, out of the printer's line.
TEST_F(PrintApiTest, AJobWhosePageWentAwayStillPrints) {
  auto printer = FakePrinter::keepingOpen();  // holds each job for the hand-over wait
  auto first = std::async(std::launch::async, [&] { return post("/print", printBody(printer->port(), "first")); });
  ASSERT_TRUE(printer->awaitConnections(1, 20s));
  {
    testsupport::ClientOptions impatient;
    impatient.caFile = caFile();
    impatient.timeout = 1s;
    HttpClient page(port_, impatient);
    const auto gaveUp = page.request("POST", "/print", {{"Content-Type", "application/json"}},
                                     printBody(printer->port(), "second"));
    EXPECT_FALSE(gaveUp.ok()) << "answered before the job's turn";
  }  // the connection closes here
  const HttpResponse third = post("/print", printBody(printer->port(), "third"));
  expectPrinted(third, false);
  expectPrinted(first.get(), false);
  EXPECT_EQ(printer->jobs(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(PrintApiTest, IdempotencyKeyPrintsAJobOnce) {
  auto printer = FakePrinter::recording();
  const std::string ticket = printBody(printer->port(), "table 4: soup");
  const std::string other = printBody(printer->port(), "table 5: tea");
  const std::string key = "pos-7-order-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());

  // The first answer, then a repeat after it: the same answer, marked.
  const std::string first = expectPrinted(postWithKey("/print", ticket, key));
  const JobAnswer repeat = jobAnswer(postWithKey("/print", ticket, key));
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.data, json({{"confirmed", true}, {"duplicate", true}, {"job_id", first}, {"printed", true}}));

  const struct {
    const char* name;
    const std::string& body;
    std::string key;
    int status;
    const char* message;
  } cases[] = {
      {"same key, another body", other, key, 400, "Idempotency-Key reused for a different job"},
      {"same key on the test route", ticket, key, 400, "Idempotency-Key reused for a different job"},
      {"empty key", ticket, "", 400, "invalid Idempotency-Key"},
      {"key with a space", ticket, "order 17", 400, "invalid Idempotency-Key"},
      {"key of 256 characters", ticket, std::string(256, 'k'), 400, "invalid Idempotency-Key"},
      {"another key", ticket, key + "-b", 200, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool testRoute = std::string(c.name).find("test route") != std::string::npos;
    const HttpResponse r = postWithKey(testRoute ? "/print/test" : "/print", c.body, c.key);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""), c.message);
    if (c.status == 400) {
      EXPECT_EQ(r.body, failure(c.message, "invalid_request"));
    }
  }
  // The ticket twice: the first time and under another key.
  ASSERT_TRUE(printer->awaitJob(1, 10s).has_value());
  EXPECT_EQ(printer->jobs(), (std::vector<std::string>{"table 4: soup", "table 4: soup"}));
}

// A repeat sent while the first is still printing waits for its answer.
TEST_F(PrintApiTest, IdempotencyRepeatDuringTheJobWaitsForIt) {
  auto printer = FakePrinter::keepingOpen();  // each job holds the printer for the hand-over wait
  const std::string ticket = printBody(printer->port(), "kitchen: 2 burgers");
  const std::string key = "retry-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto first = std::async(std::launch::async, [&] { return postWithKey("/print", ticket, key); });
  ASSERT_TRUE(printer->awaitConnections(1, 20s));
  const auto sent = std::chrono::steady_clock::now();
  const JobAnswer repeat = jobAnswer(postWithKey("/print", ticket, key));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  const std::string id = expectPrinted(first.get(), false);
  EXPECT_EQ(repeat.data, json({{"confirmed", false}, {"duplicate", true}, {"job_id", id}, {"printed", true}}));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_EQ(printer->connectionCount(), 1u);
}

// A job refused before any byte left the agent frees its key, so the page's
// retry prints once the printer is back; one that failed mid-write keeps it.
TEST_F(PrintApiTest, IdempotencyAfterFailures) {
  const std::string stamp = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  int port = 0;
  std::string ticket;
  std::string refusedId;
  {
    testsupport::RefusingPort refusing;
    port = refusing.port();
    ticket = printBody(port, "bar: 3 lemonades");
    const JobAnswer refused = jobAnswer(postWithKey("/print", ticket, "offline-" + stamp));
    EXPECT_EQ(refused.status, 400);
    refusedId = refused.jobId();
  }
  std::unique_ptr<FakePrinter> back;
  try {
    back = FakePrinter::recordingOn("127.0.0.1", port);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "the port was taken meanwhile: " << e.what();
  }
  const JobAnswer retried = jobAnswer(postWithKey("/print", ticket, "offline-" + stamp));
  EXPECT_EQ(retried.status, 200);
  EXPECT_FALSE(retried.data.contains("duplicate"));
  EXPECT_NE(retried.jobId(), refusedId);
  EXPECT_EQ(back->awaitJob(0, 10s), "bar: 3 lemonades");

  auto resetting = FakePrinter::resettingAfter(4);
  const std::string broken = printBody(resetting->port(), std::string(4096, 'z'));
  const JobAnswer failed = jobAnswer(postWithKey("/print", broken, "reset-" + stamp));
  EXPECT_EQ(failed.status, 400);
  const JobAnswer again = jobAnswer(postWithKey("/print", broken, "reset-" + stamp));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.message, failed.message);
  EXPECT_EQ(again.data, json({{"duplicate", true}, {"error", "not_taken"}, {"job_id", failed.jobId()}}));
  EXPECT_EQ(resetting->connectionCount(), 1u);
}

TEST_F(PrintApiTest, PrinterStatusAsksThePrinter) {
  auto answering = FakePrinter::answeringStatus("\x16\x12\x12\x1e", true);
  auto silent = FakePrinter::recording();
  testsupport::RefusingPort refusing;
  const struct {
    const char* name;
    json body;
    int status;
    json want;  // data, or the message
    std::string code = "";  // data.error of a failure
  } cases[] = {
      {"paper near end, in pieces", {{"address", "127.0.0.1"}, {"port", answering->port()}}, 200,
       {{"answered", true}, {"cover_open", false}, {"drawer_signal", "high"}, {"error", false}, {"online", true},
        {"paper", "near_end"}, {"raw", "16 12 12 1e"}}},
      {"silent printer", {{"conn_type", "wifi"}, {"address", " 127.0.0.1 "}, {"port", silent->port()}}, 200,
       {{"answered", false}}},
      {"nothing listening", {{"address", "127.0.0.1"}, {"port", refusing.port()}}, 400,
       "connect 127.0.0.1:" + std::to_string(refusing.port()) + ": ", "printer_refused"},
      {"no address", {{"conn_type", "lan"}}, 400, "address required for LAN printer", "invalid_request"},
      {"bad json", "[]", 400, "invalid json", "invalid_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = post("/printers/status", c.body.is_string() ? c.body.get<std::string>() : c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    const json body = json::parse(r.body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(body, json({{"code", 1}, {"data", c.want}, {"message", "OK"}}));
    } else {
      EXPECT_TRUE(body.value("message", "").starts_with(c.want.get<std::string>())) << r.body;
      EXPECT_EQ(body["data"]["error"], c.code) << r.body;
      EXPECT_FALSE(body["data"].contains("job_id")) << "a status request is no job";
    }
  }
  EXPECT_EQ(answering->awaitJob(0, 5s), std::string("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12));
}

// A web page (its requests carry an Origin) reaches printers only: not this
// PC's own services, not link-local addresses; scripts and the installer
// (no Origin) are served as before.
TEST_F(PrintApiTest, PagesReachPrinterAddressesOnly) {
  auto service = FakePrinter::recording();  // not a printer: a database on a loopback port
  std::unique_ptr<FakePrinter> bridge;
  try {
    bridge = FakePrinter::recordingAsBridge();
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  const std::string endpoint = "127.0.0.1:" + std::to_string(service->port());
  const std::string refusal = "connect " + endpoint + ": not a printer address: 127.0.0.1 is this PC's loopback";
  const auto body = [](int port) {
    return json({{"address", "127.0.0.1"}, {"port", port}, {"data_base64", testsupport::base64Encode("SET pwned 1\r\n")}})
        .dump();
  };
  const struct {
    const char* name;
    const char* route;
    bool origin;
    int port;
    bool printed;
  } cases[] = {
      {"/print from a page", "/print", true, service->port(), false},
      {"/print/test from a page", "/print/test", true, service->port(), false},
      {"/printers/status from a page", "/printers/status", true, service->port(), false},
      {"/print from a page to a bridge port", "/print", true, bridge->port(), true},
      {"/print from a script", "/print", false, service->port(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Headers headers{{"Content-Type", "text/plain"}};
    if (c.origin) headers.emplace_back("Origin", "https://pos.example");
    auto r = client()->request("POST", c.route, headers, body(c.port));
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (c.printed) {
      EXPECT_EQ(r->status, 200) << r->body;
      continue;
    }
    EXPECT_EQ(r->status, 400) << r->body;
    const json answer = json::parse(r->body);
    EXPECT_EQ(answer["code"], 0);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with(refusal)) << r->body;
  }
  EXPECT_EQ(bridge->connectionCount(), 1u);
  EXPECT_EQ(service->connectionCount(), 1u) << "the script's job only";
}

TEST(PrintApiPlainHTTP, SetupStillShowsHTTPSURLs) {
  AgentHome home;
  const int port = testsupport::freePort();
  AgentProcess agent(home, {"-no-tls", "-port", std::to_string(port), "-tls-dir", home.root() + "/tls"});
  ASSERT_TRUE(agent.waitHealthy(port, "")) << agent.describe();
  auto r = HttpClient(port).request("GET", "/setup");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<code>https://127.0.0.1:" + std::to_string(port) + "</code>"), std::string::npos);
  EXPECT_EQ(r->body.find("http://127.0.0.1"), std::string::npos);
}

}  // namespace
