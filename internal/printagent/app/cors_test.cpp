// The origin allow-list of the CORS layer, through Server::serve: every kind
// of request (none, listed, other origin) as a plain request, a print job and
// a preflight, with and without a list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printagent/base/log_field.h"
#include "printagent/app/cors.h"
#include "printagent/app/server.h"
#include "tests/support/fake_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/request.h"

namespace printagent::app {
namespace {

using namespace std::chrono_literals;
using testsupport::Headers;
using testsupport::makeRequest;

using testsupport::header;

constexpr const char* kAbsent = testsupport::kAbsent.data();

TEST(OriginList, ParsesTheFlagValue) {
  EXPECT_EQ(parseOriginList(""), std::vector<std::string>{});
  EXPECT_EQ(parseOriginList(" , "), std::vector<std::string>{});
  EXPECT_EQ(parseOriginList(" https://pos.example ,http://127.0.0.1:8080/,,null"),
            (std::vector<std::string>{"https://pos.example", "http://127.0.0.1:8080", "null"}));
}

TEST(OriginList, DecidesEveryRequestKind) {
  // Where a page may print on this PC (pages are refused other loopback ports).
  std::unique_ptr<testsupport::FakePrinter> printer;
  try {
    printer = testsupport::FakePrinter::recordingAsBridge();
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  const std::string job = R"({"conn_type":"lan","address":"127.0.0.1","port":)" + std::to_string(printer->port()) +
                          R"(,"data_base64":"QQ=="})";
  const std::string refused = "{\"code\":0,\"data\":{\"error\":\"origin_not_allowed\"},\"message\":\"origin not allowed\"}\n";
  const std::vector<std::string> list = {"https://pos.example", "http://127.0.0.1:8080"};

  const struct {
    const char* name;
    std::vector<std::string> allowed;
    const char* origin;  // null: no Origin header
    int status;          // of GET /health and POST /print; a preflight gets 204
    const char* allowOrigin;
    const char* vary;
  } cases[] = {
      {"no list, any origin", {}, "https://anywhere.example", 200, "*", kAbsent},
      {"no list, no origin", {}, nullptr, 200, "*", kAbsent},
      {"listed origin", list, "https://pos.example", 200, "https://pos.example", "Origin"},
      {"listed origin in other case", list, "HTTPS://POS.example", 200, "HTTPS://POS.example", "Origin"},
      {"second listed origin", list, "http://127.0.0.1:8080", 200, "http://127.0.0.1:8080", "Origin"},
      {"other origin", list, "https://evil.example", 403, "https://evil.example", "Origin"},
      {"listed origin with another port", list, "https://pos.example:8443", 403, "https://pos.example:8443", "Origin"},
      {"opaque origin", list, "null", 403, "null", "Origin"},
      {"no origin (curl, installer)", list, nullptr, 200, kAbsent, "Origin"},
  };
  std::size_t jobsSent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Server server = NewServer({.Port = 9110, .AllowedOrigins = c.allowed});
    Headers origin;
    if (c.origin) origin.emplace_back("Origin", c.origin);
    Headers preflightHeaders = origin;
    preflightHeaders.emplace_back("Access-Control-Request-Method", "POST");

    const Response get = testsupport::serve(server, makeRequest("GET", "/health", origin));
    const Response print = testsupport::serve(server, makeRequest("POST", "/print", origin, job));
    const Response preflight = testsupport::serve(server, makeRequest("OPTIONS", "/print", preflightHeaders));
    if (c.status == 200) ++jobsSent;

    // A refused origin's preflight passes, so the page sends the request and
    // can read the refusal, which names the origin for the same reason.
    for (const auto* w : {&get, &print, &preflight}) {
      EXPECT_EQ(w->result_int(), w == &preflight ? 204 : c.status);
      EXPECT_EQ(header(*w, "Access-Control-Allow-Origin"), c.allowOrigin);
      EXPECT_EQ(header(*w, "Vary"), c.vary);
      if (c.status == 403 && w != &preflight) {
        EXPECT_EQ(w->body(), refused);
        EXPECT_EQ(header(*w, "Content-Type"), "application/json");
        for (const char* cors : {"Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                 "Access-Control-Max-Age", "Access-Control-Allow-Private-Network"}) {
          EXPECT_EQ(header(*w, cors), kAbsent) << cors;
        }
      } else {
        EXPECT_EQ(header(*w, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(header(*w, "Access-Control-Allow-Private-Network"), "true");
      }
    }
    EXPECT_EQ(preflight.body(), "");
    // A refused origin never reaches the printer; the others print.
    EXPECT_TRUE(printer->awaitConnections(jobsSent, 5s));
    EXPECT_EQ(printer->connectionCount(), jobsSent);
  }
}

// The log lines' messages, without their time stamps.
std::vector<std::string> messages(const testsupport::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
  return out;
}

TEST(RefusedOriginLog, EachOriginOnceAMinuteEscapedAndCut) {
  testsupport::LogCapture log;
  RefusedOriginLog::Clock::time_point now{};
  RefusedOriginLog refusals({"https://pos.example", "http://127.0.0.1:8080"}, [&] { return now; });
  const std::string longOrigin = "https://" + std::string(300, 'a') + ".example";

  refusals.refused("https://evil.example");
  refusals.refused("https://evil.example");  // the same minute
  refusals.refused("https://other.example");
  now += 59s;
  refusals.refused("https://evil.example");
  now += 1s;
  refusals.refused("https://evil.example");  // a minute after its last line
  refusals.refused("https://x.example\n2026/01/01 00:00:00 [print] forged");
  refusals.refused(longOrigin);
  refusals.refused(longOrigin);

  const std::string allowed = " (allowed: https://pos.example, http://127.0.0.1:8080)";
  EXPECT_EQ(messages(log), (std::vector<std::string>{
                               "[cors] refused origin https://evil.example" + allowed,
                               "[cors] refused origin https://other.example" + allowed,
                               "[cors] refused origin https://evil.example" + allowed,
                               "[cors] refused origin \"https://x.example\\n2026/01/01 00:00:00 [print] forged\"" + allowed,
                               "[cors] refused origin " + base::logField(longOrigin) + allowed,
                           }));
  EXPECT_LT(base::logField(longOrigin).size(), longOrigin.size());  // cut
}

// Many distinct origins a minute cannot grow the table or flood the log.
TEST(RefusedOriginLog, TableStaysBounded) {
  testsupport::LogCapture log;
  RefusedOriginLog::Clock::time_point now{};
  RefusedOriginLog refusals({"https://pos.example"}, [&] { return now; });
  for (std::size_t i = 0; i <= RefusedOriginLog::kMaxOrigins; ++i) {
    refusals.refused("https://o" + std::to_string(i) + ".example");
  }
  EXPECT_EQ(log.count("[cors] refused origin"), static_cast<int>(RefusedOriginLog::kMaxOrigins));
  now += 1min;  // the old ones are forgotten, so new origins are logged again
  refusals.refused("https://late.example");
  EXPECT_EQ(log.count("[cors] refused origin https://late.example "), 1);
}

TEST(RefusedOriginLog, ServerLogsRefusalsNotPreflights) {
  testsupport::LogCapture log;
  const Server server = NewServer({.Port = 9110, .AllowedOrigins = {"https://pos.example"}});
  const Headers evil = {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}};
  EXPECT_EQ(testsupport::serve(server, makeRequest("OPTIONS", "/print", evil)).result_int(), 204);
  EXPECT_EQ(log.count("[cors]"), 0);
  EXPECT_EQ(testsupport::serve(server, makeRequest("POST", "/print", evil, "{}")).result_int(), 403);
  EXPECT_EQ(testsupport::serve(server, makeRequest("GET", "/health", evil)).result_int(), 403);
  EXPECT_EQ(messages(log), std::vector<std::string>{
                               "[cors] refused origin https://evil.example (allowed: https://pos.example)"});
  // Listed origins and requests without one leave no line.
  testsupport::serve(server, makeRequest("GET", "/health", {{"Origin", "https://pos.example"}}));
  testsupport::serve(server, makeRequest("GET", "/health"));
  EXPECT_EQ(log.count("[cors]"), 1);
}

}  // namespace
}  // namespace printagent::app
