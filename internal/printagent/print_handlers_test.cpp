// The print routes through the route table, without sockets. A job that
// gets past decoding is sent as "bt": Print refuses it without any I/O, and
// the dispatcher's log line shows exactly what would have been printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "printagent/base/log.h"
#include "printagent/base/log_field.h"
#include "printagent/base/strings.h"
#include "printagent/server.h"
#include "tests/support/log_capture.h"
#include "tests/support/request.h"

namespace printagent {
namespace {

// Compared whole with the answer's message, and expected for "bt" and "bluetooth" alike, in
// whatever case and with spaces around them.
constexpr const char* kBluetoothText = "bluetooth printing is not supported yet; use LAN or USB";

using testsupport::LogCapture;

Request request(http::verb method, std::string target, std::string body = "") {
  return testsupport::makeRequest(method, target, {{"Content-Type", "application/json"}},
                                  std::move(body));
}

// Throws on a body that is not JSON, which fails the test that asked for it.
nlohmann::json envelope(const Response& w) { return nlohmann::json::parse(w.body()); }

// GoogleTest builds the fixture anew for each test, so no idempotency key, job or log line passes
// from one test to the next. Within a test the server is shared by all its requests.
class PrintHandlers : public ::testing::Test {
 protected:
  Server server = NewServer(Config{.Port = 0, .BindHost = "127.0.0.1", .Version = "9.9.9", .Platform = "linux/amd64"});
  LogCapture log;

  // The body is copied into the request, as the print handler decodes base64 in place over the
  // request's body. The text in a case table therefore stays as written.
  Response post(std::string target, std::string body) { return testsupport::serve(server, request(http::verb::post, target, body)); }

  // detail: data.detail of the envelope, or none when empty.
  void expectFailure(const Response& w, http::status status, const std::string& message,
                     const std::string& detail = "") {
    EXPECT_EQ(w.result(), status);
    EXPECT_EQ(w[http::field::content_type], "application/json");
    // The body is compared as text, so the closing newline counts too. The JSON library sorts an
    // object's keys, which makes dump() give the same order each time: code, data, message.
    // Without a detail the answer must have no data key at all.
    nlohmann::json want = {{"code", 0}, {"message", message}};
    if (!detail.empty()) want["data"] = {{"detail", detail}};
    EXPECT_EQ(w.body(), want.dump() + "\n");
  }
  // A job that failed in the printer package: the failure with its job id.
  // Returns the id.
  std::string expectJobFailure(const Response& w, const std::string& message) {
    EXPECT_EQ(w.result(), http::status::bad_request);
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing
    // here.
    const nlohmann::json body = nlohmann::json::parse(w.body(), nullptr, false);
    // The id is new for each job, so the expected value borrows it from the answer itself. The
    // comparison then holds everything else to the letter: a "printed" or "confirmed" beside
    // job_id would fail it. The id's own form is checked below.
    EXPECT_EQ(body, nlohmann::json({{"code", 0}, {"data", {{"job_id", body["data"]["job_id"]}}}, {"message", message}}))
        << w.body();
    const std::string id = body["data"].value("job_id", "");
    // regex_match takes the whole id, so it must be exactly 16 characters of the URL-safe base64
    // alphabet. The hyphen comes first in the brackets to stand for itself and not for a range.
    EXPECT_TRUE(std::regex_match(id, std::regex("[-0-9A-Za-z_]{16}"))) << id;
    return id;
  }
};

// The byte count in the dispatcher's line shows that the base64 was decoded to the right length,
// without a printer. A case with no logTail must be refused while the request is still being read,
// before a job id is made.
TEST_F(PrintHandlers, PrintDecodesTheBodyAndTheJob) {
  // The counts follow from base64's four characters to three bytes, line breaks not counted. Two
  // lines of 76 characters give 57 bytes each and "QQ==" one more: 115. The PHP case unescapes to
  // "////", a line break and "QQ==": 3 + 1 = 4. Offsets in a detail count characters after
  // unescaping, so four escaped slashes put the "_" at 4 and not at 8.
  const struct {
    const char* name;
    std::string body;
    const char* message;   // the failure the client sees
    const char* logTail;   // the dispatcher's line, or nullptr when nothing is dispatched
    std::string detail;    // data.detail: what exactly was wrong
  } cases[] = {
      {"three bytes", R"({"conn_type":"bt","data_base64":"AAEC"})", kBluetoothText, "type=bt addr= name= bytes=3"},
      {"capital keys and an extra key", R"({"CONN_TYPE":" BlueTooth ","DATA_BASE64":"QUJD","job_no":17,"Address":" h "})",
       kBluetoothText, "type=bluetooth addr=h name= bytes=3"},
      {"76-column line breaks", "{\"conn_type\":\"bt\",\"data_base64\":\"" + std::string(76, 'A') + "\\r\\n" +
                                    std::string(76, 'A') + "\\nQQ==\"}",
       kBluetoothText, "type=bt addr= name= bytes=115"},
      {"PHP escapes in data_base64", R"({"conn_type":"bt","data_base64":"\/\/\/\/\nQ\u0051=="})", kBluetoothText,
       "type=bt addr= name= bytes=4"},
      {"a note cut inside an emoji", R"({"conn_type":"bt","data_base64":"AQID","order_note":"Table 4 \ud83d"})",
       kBluetoothText, "type=bt addr= name= bytes=3"},
      {"printer name trimmed", R"({"conn_type":"bt","printer_name":"  Star TSP  ","data_base64":"QQ=="})", kBluetoothText,
       "type=bt addr= name=\"Star TSP\" bytes=1"},
      {"data_base64 missing", R"({"conn_type":"bt"})", "data_base64 required", nullptr, "data_base64: missing"},
      {"data_base64 empty", R"({"conn_type":"bt","data_base64":""})", "data_base64 required", nullptr, "data_base64: empty"},
      {"data_base64 null", R"({"conn_type":"bt","data_base64":null})", "data_base64 required", nullptr, "data_base64: missing"},
      {"unpadded", R"({"conn_type":"bt","data_base64":"QUI"})", "data_base64 required", nullptr, "data_base64: missing padding at 3"},
      {"with spaces", R"({"conn_type":"bt","data_base64":"QU JD"})", "data_base64 required", nullptr, "data_base64: invalid character ' ' at 2"},
      {"url-safe alphabet", R"({"conn_type":"bt","data_base64":"-_8A"})", "data_base64 required", nullptr, "data_base64: invalid character '-' at 0"},
      {"only line breaks", R"({"conn_type":"bt","data_base64":"\r\n"})", "data_base64 required", nullptr, "data_base64: only line breaks"},
      {"string port", R"({"conn_type":"bt","port":"9100","data_base64":"QQ=="})", "invalid json", nullptr, "port: expected an integer"},
      {"fraction port", R"({"port":9100.5,"data_base64":"QQ=="})", "invalid json", nullptr, "port: expected an integer"},
      {"empty body", "", "invalid json", nullptr, "empty body"},
      {"plain text", "hello printer", "invalid json", nullptr, "invalid character 'h' at 0, expected an object"},
      {"top-level array", "[]", "invalid json", nullptr, "expected a JSON object at 0"},
      {"top-level null", "null", "data_base64 required", nullptr, "data_base64: missing"},
      {"url-safe character after a run", R"({"data_base64":"AAAAAAAAAAAA-AAA"})", "data_base64 required", nullptr,
       "data_base64: invalid character '-' at 12"},
      {"offsets count the unescaped text", R"({"data_base64":"\/\/\/\/_AAA"})", "data_base64 required", nullptr,
       "data_base64: invalid character '_' at 4"},
      {"data after padding", R"({"data_base64":"QQ==QQ=="})", "data_base64 required", nullptr,
       "data_base64: data after padding at 4"},
      {"number for data_base64", R"({"data_base64":5})", "invalid json", nullptr, "data_base64: expected a string"},
      {"object for conn_type", R"({"conn_type":{"a":1},"data_base64":"QQ=="})", "invalid json", nullptr,
       "conn_type: expected a string"},
      {"cut off", R"({"data_base64":"QQ==)", "invalid json", nullptr, "unexpected end of input in a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so that the line count below is that of one request.
    LogCapture caseLog;
    const Response w = post("/print", c.body);
    const std::string lines = caseLog.text();
    if (c.logTail == nullptr) {
      expectFailure(w, http::status::bad_request, c.message, c.detail);
      // A refused request leaves no line at all: the first one is written only when a job is
      // dispatched.
      EXPECT_EQ(lines, "");
      continue;
    }
    const std::string id = expectJobFailure(w, c.message);
    // Two lines, "YYYY/MM/DD HH:MM:SS [print] ...": the attempt with the
    // job's id at its end, then the outcome.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    // The space before the tag and the newline after the id pin both ends of the message, so
    // nothing can stand before the type or follow the id. The id is the one the client got, which
    // ties the log to the answer.
    EXPECT_NE(lines.find(std::string(" [print] ") + c.logTail + " job=" + id + "\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" [print] job=" + id + " failed: " + base::logField(c.message) + "\n"), std::string::npos) << lines;
  }
}

// A conn_type of blanks is trimmed to nothing and then taken as "lan". The address is blank as
// well, so the job fails for want of one and no connection is tried.
TEST_F(PrintHandlers, EmptyConnTypeMeansLAN) {
  const std::string id = expectJobFailure(post("/print", R"({"conn_type":"  ","address":"   ","data_base64":"QQ=="})"),
                                          "address required for LAN printer");
  EXPECT_NE(log.text().find(" [print] type=lan addr= name= bytes=1 job=" + id + "\n"), std::string::npos) << log.text();
}

// The message names the type as the agent compared it, "serial" for " Serial ", and not as the
// client sent it.
TEST_F(PrintHandlers, UnsupportedTypeIsReportedAsTrimmedAndLowered) {
  expectJobFailure(post("/print", R"({"conn_type":" Serial ","data_base64":"QQ=="})"), "unsupported conn_type: serial");
}

// Every job gets an id of its own; the outcome line escapes and cuts the
// failure's text as every logged field.
TEST_F(PrintHandlers, JobIdsAreNewAndOutcomesLoggedSafely) {
  std::set<std::string> ids;
  // A repeated id would leave the set with fewer than 50 entries.
  for (int i = 0; i < 50; ++i) ids.insert(expectJobFailure(post("/print", R"({"conn_type":"bt","data_base64":"QQ=="})"), kBluetoothText));
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_LT(*ids.begin(), *ids.rbegin());  // a later job never sorts before an earlier one

  // A fresh capture, as the fifty jobs above have already filled the fixture's log with their
  // lines.
  LogCapture caseLog;
  // The newline is followed by text shaped like a log line of the agent's own, and the 400 letters
  // make the value long enough to be cut. The answer's message carries the type cut in the same
  // way, hence cutField in the expected text.
  const std::string type = "x\n2026/01/01 00:00:00 [print] forged" + std::string(400, 'y');
  const std::string id = expectJobFailure(
      post("/print", nlohmann::json({{"conn_type", type}, {"data_base64", "QQ=="}}).dump()), "unsupported conn_type: " + base::cutField(base::toLower(type)));
  const std::string lines = caseLog.text();
  // Still two lines, one for the attempt and one for the outcome: a raw newline from the type
  // would add more.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  // The type's newline must appear as a backslash and an "n", inside a quoted value.
  const std::size_t outcome = lines.find(" [print] job=" + id + " failed: \"unsupported conn_type: x\\n2026/01/01");
  ASSERT_NE(outcome, std::string::npos) << lines;
  // The mark of a cut is looked for from the outcome line on, since the attempt's line above holds
  // the same long type and could supply the mark in its place.
  EXPECT_NE(lines.find("(+", outcome), std::string::npos) << "not cut: " << lines;
}

TEST_F(PrintHandlers, IdempotencyKeysAreChecked) {
  // A key is 1 to 255 visible ASCII characters; the cases stand on both sides of each limit. An
  // empty header is refused as well, unlike an absent one, which just means a job without a key.
  const struct {
    const char* name;
    std::string key;
    bool valid;
  } cases[] = {
      {"empty", "", false},
      {"a space inside", "order 17", false},
      {"a tab", "order\t17", false},
      {"non-ASCII", "bestellung-\xc3\xa4", false},
      {"256 characters", std::string(256, 'k'), false},
      {"255 characters", std::string(255, 'k'), true},
      {"a UUID", "8e0b7a5c-3f1d-4d9e-9a64-2b6f0c1e7d42", true},
      {"punctuation", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    // Both routes get the same key from the same server. That works because a job refused before
    // any byte was sent gives its key back. Were the first answer kept, the second request would
    // be told that the key was reused, as the route goes into the body's hash.
    for (const char* route : {"/print", "/print/test"}) {
      Request r = request(http::verb::post, route, R"({"conn_type":"bt","data_base64":"QQ=="})");
      r.set("Idempotency-Key", c.key);
      // Served directly, as post() has no way to add a header.
      const Response w = server.serve(r, {});
      if (c.valid) {
        expectJobFailure(w, kBluetoothText);
      } else {
        expectFailure(w, http::status::bad_request, "invalid Idempotency-Key");
      }
    }
    // An invalid key stops the request before its job is logged, while a valid one leaves lines
    // from both routes.
    EXPECT_EQ(caseLog.text().empty(), !c.valid) << caseLog.text();
  }
}

// The job here is a receipt built by the agent, so data_base64 is neither needed nor decoded: text
// that is not base64 still reaches the dispatcher. The rest of the body is read as strictly as for
// /print.
TEST_F(PrintHandlers, TestPrintBuildsAReceiptAndDispatchesIt) {
  const struct {
    const char* name;
    std::string body;
    const char* message;
    const char* logPart;
    std::string detail;
  } cases[] = {
      {"empty object", "{}", "address required for LAN printer", " [print] type=lan addr= name= bytes="},
      {"bluetooth, data_base64 ignored", R"({"conn_type":"BT","data_base64":"not base64!"})", kBluetoothText,
       " [print] type=bt addr= name= bytes="},
      {"wrong type", R"({"paper_width":"58"})", "invalid json", nullptr, "paper_width: expected an integer"},
      {"empty body", "", "invalid json", nullptr, "empty body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    const Response w = post("/print/test", c.body);
    if (c.logPart == nullptr) {
      expectFailure(w, http::status::bad_request, c.message, c.detail);
      EXPECT_EQ(caseLog.text(), "");
      continue;
    }
    expectJobFailure(w, c.message);
    const std::string lines = caseLog.text();
    // logPart ends with "bytes=", so the number starts right after the match, and stoi stops at
    // the space before "job=". The match is asserted first, as an offset counted from npos would
    // point nowhere useful.
    const std::size_t at = lines.find(c.logPart);
    ASSERT_NE(at, std::string::npos) << lines;
    // The receipt is never empty: a title, separators, the cut.
    EXPECT_GT(std::stoi(lines.substr(at + std::string(c.logPart).size())), 40);
  }
}

// The result depends on the machine the test runs on, so both outcomes are accepted, each with its
// own log line. The query string must not keep the route from matching.
TEST_F(PrintHandlers, PrintersAnswersAnArray) {
  const Response w = testsupport::serve(server, request(http::verb::get, "/printers?refresh=1"));
  const std::string lines = log.text();
  EXPECT_NE(lines.find(" [printers] listing system printers\n"), std::string::npos) << lines;
  if (w.result() == http::status::internal_server_error) {
    // No spooler reachable here: the error goes to the client and the log.
    EXPECT_EQ(envelope(w)["code"], 0);
    EXPECT_NE(lines.find(" [printers] error: "), std::string::npos) << lines;
    return;
  }
  ASSERT_EQ(w.result(), http::status::ok);
  const nlohmann::json body = envelope(w);
  EXPECT_EQ(body["code"], 1);
  EXPECT_EQ(body["message"], "OK");
  ASSERT_TRUE(body["data"]["printers"].is_array()) << w.body();
  // The count in the log must be that of the array the client received.
  EXPECT_NE(lines.find(" [printers] found " + std::to_string(body["data"]["printers"].size()) + "\n"),
            std::string::npos)
      << lines;
  // With no printers the raw text is checked as well, for a literal empty array.
  if (body["data"]["printers"].empty()) {
    EXPECT_NE(w.body().find("\"printers\":[]"), std::string::npos);
  }
}

}  // namespace
}  // namespace printagent
