// The HTTP layer in memory, one request at a time through Server::serve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/app/cors.h"
#include "printagent/app/envelope.h"
#include "printagent/app/server.h"
#include "printagent/tls/tls.h"
#include "tests/support/log_capture.h"
#include "tests/support/request.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace printagent::app {

namespace {

using namespace std::string_literals;
using testsupport::expectCORS;
using testsupport::header;
using testsupport::Headers;
using testsupport::kAbsent;
using testsupport::makeRequest;

// Version and platform are fixed so that the health test can compare the whole body byte for byte.
// Tests that download the CA pass their own folder.
Server testServer(const std::string& certDir = "") {
  return NewServer({.Port = 9110, .BindHost = "", .CertDir = certDir, .Version = "1.2.3", .Platform = "linux/amd64"});
}

// Compared as exact text, so the key order and the closing line feed count too. The HEAD cases
// take their expected Content-Length from its size.
const std::string kMethodNotAllowed = "{\"code\":0,\"data\":{\"error\":\"method_not_allowed\"},\"message\":\"method not allowed\"}\n";

TEST(Health, AnswersTheEnvelopeByteForByte) {
  const Server server = testServer();
  // Routing goes by the path alone: a filled query and a bare question mark both reach the same
  // handler, and nothing of the query shows up in the answer.
  for (const char* target : {"/health", "/health?x=1&y=<2>", "/health?"}) {
    SCOPED_TRACE(target);
    const Response w = testsupport::serve(server, makeRequest("GET", target));
    EXPECT_EQ(w.result_int(), 200u);
    EXPECT_EQ(header(w, "Content-Type"), "application/json");
    // The keys stand in sorted order at both levels, as the encoder writes them; version and
    // platform are the values testServer passed in.
    EXPECT_EQ(w.body(),
              "{\"code\":1,\"data\":{\"name\":\"marvek-print\",\"ok\":true,\"platform\":\"linux/amd64\","
              "\"version\":\"1.2.3\"},\"message\":\"OK\"}\n");
    EXPECT_EQ(header(w, "Content-Length"), std::to_string(w.body().size()));
    expectCORS(w);
  }
}

// Every route's method rule in one table: a wrong method gets the envelope
// (HEAD its length without the body), with CORS, and reaches no handler:
// nothing is printed, read or logged.
TEST(Routing, WrongMethodsAre405OnEveryRoute) {
  // Constructed before the server so that output from the server's creation would count as well.
  // It is read once after the loop, so a failure there doesn't name the case that logged.
  testsupport::LogCapture log;
  const Server server = testServer();
  // Method names are case-sensitive, so a lowercase "get" is a wrong method even on a path that
  // accepts GET. HEAD isn't treated as a GET either: it gets 405 on the GET routes listed here.
  const struct {
    const char* method;
    const char* target;
  } cases[] = {
      {"POST", "/health"},         {"PUT", "/health"},           {"DELETE", "/health"},   {"PATCH", "/health"},
      {"get", "/health"},          {"HEAD", "/health"},          {"GET", "/print"},       {"PUT", "/print"},
      {"GET", "/print/test"},      {"POST", "/printers"},        {"DELETE", "/printers"}, {"HEAD", "/printers"},
      {"GET", "/printers/status"}, {"POST", "/setup"},           {"PUT", "/setup"},       {"HEAD", "/setup"},
      {"POST", "/client.js"},      {"PUT", "/client.js"},        {"HEAD", "/client.js"},  {"POST", "/ca.pem"},
      {"HEAD", "/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response w = testsupport::serve(server, makeRequest(c.method, c.target));
    EXPECT_EQ(w.result_int(), 405u);
    EXPECT_EQ(header(w, "Content-Type"), "application/json");
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address.
    if (std::string_view(c.method) == "HEAD") {
      // The length a GET-like request would get, so a client can keep the
      // connection; no body bytes follow.
      EXPECT_EQ(header(w, "Content-Length"), std::to_string(kMethodNotAllowed.size()));
      EXPECT_EQ(w.body(), "");
    } else {
      EXPECT_EQ(w.body(), kMethodNotAllowed);
      EXPECT_EQ(header(w, "Content-Length"), std::to_string(w.body().size()));
    }
    expectCORS(w);
  }
  EXPECT_EQ(log.text(), "");
}

TEST(Routing, UnknownPathsAre404InPlainText) {
  const Server server = testServer();
  // Near misses of real routes: a trailing slash, a longer word, other case, an extra segment. In
  // "/?/health" the path ends at the question mark, so only "/" is looked up, and "health" lacks
  // the leading slash. Matching has to be exact for all of them to miss.
  const struct {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/health/"}, {"GET", "/healthz"}, {"GET", "/HEALTH"},   {"GET", "/"},
      {"POST", "/print/"}, {"GET", "/ca.pem/x"}, {"GET", "/?/health"}, {"GET", "health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response w = testsupport::serve(server, makeRequest(c.method, c.target));
    EXPECT_EQ(w.result_int(), 404u);
    // An unknown path gets plain text, while a known path with a wrong method gets the JSON
    // envelope. A client that parses each error as JSON would fail on this one.
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
    expectCORS(w);
  }
}

TEST(Cors, PreflightIs204OnEveryPathBeforeRouting) {
  const Server server = testServer();
  // allowHeaders is the expected Access-Control-Allow-Headers value: the request's own list when
  // there is one, the first if the header occurs twice, and Content-Type when it is missing or
  // empty.
  const struct {
    const char* name;
    const char* target;
    Headers headers;
    const char* allowHeaders;
  } cases[] = {
      {"registered path", "/print", {}, "Content-Type"},
      {"unregistered path", "/no/such/route", {}, "Content-Type"},
      {"requested headers echoed unchanged",
       "/print",
       {{"Access-Control-Request-Headers", "content-type, x-shop"}},
       "content-type, x-shop"},
      {"empty request headers", "/health", {{"Access-Control-Request-Headers", ""}}, "Content-Type"},
      {"first of two values",
       "/nowhere",
       {{"Access-Control-Request-Headers", "x-first"}, {"Access-Control-Request-Headers", "x-second"}},
       "x-first"},
      {"origin is not read", "/health", {{"Origin", "https://pos.example"}}, "Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response w = testsupport::serve(server, makeRequest("OPTIONS", c.target, c.headers));
    EXPECT_EQ(w.result_int(), 204u);
    EXPECT_EQ(w.body(), "");
    // HTTP forbids Content-Length on a 204, so the header must be missing altogether, not present
    // as zero.
    EXPECT_EQ(header(w, "Content-Length"), kAbsent);
    EXPECT_EQ(header(w, "Vary"), kAbsent);
    expectCORS(w, c.allowHeaders);
  }
}

TEST(Cors, ReplacesEarlierValues) {
  Response w;
  w.set("Access-Control-Allow-Origin", "https://elsewhere.example");
  w.set("Access-Control-Allow-Headers", "x-old");
  applyCORS(w, makeRequest("GET", "/health"));
  // The count tells replacing from adding: a header inserted beside the old one would give 2, and
  // browsers reject an answer with two allowed origins.
  EXPECT_EQ(w.count("Access-Control-Allow-Origin"), 1u);
  EXPECT_EQ(w.count("Access-Control-Allow-Headers"), 1u);
  expectCORS(w);
}

TEST(Envelope, EncoderTable) {
  const struct {
    const char* name;
    nlohmann::json value;
    std::string encoded;  // without the trailing line feed
  } cases[] = {
      {"keys sorted at every level",
       {{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}},
       R"({"a":{"c":null,"d":true},"b":1})"},
      {"markup escaped", "<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"markup in keys too", {{"<k>", "v"}}, R"({"\u003ck\u003e":"v"})"},
      {"javascript line breaks", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other non-ASCII kept", "Caf\u00e9 \u6536\u636e \u2027\u202a", "\"Caf\u00e9 \u6536\u636e \u2027\u202a\""},
      {"invalid UTF-8 replaced", std::string("a\xff" "b"), "\"a\uFFFD" "b\""},
      {"quotes, backslash and controls", "q\"b\\n\n\t\x01", R"("q\"b\\n\n\t\u0001")"},
      {"array and numbers", nlohmann::json::array({1, -2, 2.5, "x"}), R"([1,-2,2.5,"x"])"},
      {"empty array stays an array", nlohmann::json::array(), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeJSON(c.value), c.encoded + "\n");
  }
}

TEST(Envelope, AnswersCarryStatusTypeAndEnvelope) {
  const Response ok = okAnswer({{"printed", true}});
  EXPECT_EQ(ok.result_int(), 200u);
  EXPECT_EQ(header(ok, "Content-Type"), "application/json");
  EXPECT_EQ(ok.body(), "{\"code\":1,\"data\":{\"printed\":true},\"message\":\"OK\"}\n");

  // The code beside the text; a detail and the caller's fields beside it.
  const Response failed = errorAnswer(
      http::status::bad_request,
      base::Error("connect 10.0.0.5:9100: <refused> & gone", base::Code::printer_refused).withDetail("d"),
      {{"job_id", "J"}});
  EXPECT_EQ(failed.result_int(), 400u);
  EXPECT_EQ(header(failed, "Content-Type"), "application/json");
  EXPECT_EQ(failed.body(), R"({"code":0,"data":{"detail":"d","error":"printer_refused","job_id":"J"},)"
                           R"("message":"connect 10.0.0.5:9100: \u003crefused\u003e \u0026 gone"})" "\n");

  // An error nobody chose a code for is the agent's own fault.
  EXPECT_EQ(errorAnswer(http::status::internal_server_error, base::Error("boom")).body(),
            R"({"code":0,"data":{"error":"internal_error"},"message":"boom"})" "\n");
}

class CADownload : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
};

TEST_F(CADownload, ServesTheFileByteForByte) {
  // The s suffix keeps the full length: built from a plain char pointer, the string would end at
  // the embedded zero byte. That byte and the \r\n would expose a download that stops at a zero or
  // converts line ends.
  const std::string pem = "-----BEGIN CERTIFICATE-----\r\nAB\0CD\n-----END CERTIFICATE-----\n"s;
  // writeFile's result is true on failure, hence ASSERT_FALSE for a successful write.
  ASSERT_FALSE(base::writeFile(dir.file("ca.pem"), pem, 0644));
  // The configured folder is trimmed.
  const Server server = testServer("  " + dir.path() + "\t");
  const Response w = testsupport::serve(server, makeRequest("GET", "/ca.pem?download=1"));
  EXPECT_EQ(w.result_int(), 200u);
  EXPECT_EQ(w.body(), pem);
  EXPECT_EQ(header(w, "Content-Type"), "application/x-pem-file");
  EXPECT_EQ(header(w, "Content-Disposition"), "attachment; filename=\"marvek-print-agent-ca.pem\"");
  expectCORS(w);
}

TEST_F(CADownload, UnreadableFileIs404) {
  // This 404 comes from a route that exists, so it carries the envelope, unlike the plain text for
  // unknown paths.
  const std::string notFound = "{\"code\":0,\"data\":{\"error\":\"not_found\"},\"message\":\"ca.pem not found\"}\n";
  {
    SCOPED_TRACE("missing");
    const Response w = testsupport::serve(testServer(dir.path()), makeRequest("GET", "/ca.pem"));
    EXPECT_EQ(w.result_int(), 404u);
    EXPECT_EQ(w.body(), notFound);
    EXPECT_EQ(header(w, "Content-Type"), "application/json");
  }
  {
    SCOPED_TRACE("a directory");
    // Has to follow the missing case, since both use the same folder. On POSIX systems a directory
    // can be opened for reading and fails only at the read, so a check of the open alone would not
    // catch it.
    ASSERT_FALSE(base::makeDirs(dir.file("ca.pem"), 0755));
    const Response w = testsupport::serve(testServer(dir.path()), makeRequest("GET", "/ca.pem"));
    EXPECT_EQ(w.result_int(), 404u);
    EXPECT_EQ(w.body(), notFound);
  }
}

// Where a server with blank or unset settings listens and reads its CA,
// as a client finds it.
TEST(ServerConfig, DefaultsForPortHostAndFolder) {
  // Zero doesn't ask the system for a free port here; like a negative value it becomes 9110.
  for (const int port : {-1, 0}) {
    SCOPED_TRACE(port);
    const Server server = NewServer({.Port = port, .BindHost = " 192.0.2.1 "});
    EXPECT_EQ(server.config().Port, 9110);
    // An address that is not this machine's: nothing is bound, the error
    // names what was tried.
    const auto listener = server.listen();
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().text(), "listen tcp 192.0.2.1:9110: bind: cannot assign requested address");
  }

  // A blank host is loopback only; a padded one is trimmed.
  const int port = testsupport::freePort();
  const struct {
    const char* host;
    bool lanReaches;  // 127.0.0.2 stands in for a LAN device
  } hosts[] = {{"", false}, {" \t ", false}, {" 0.0.0.0 ", true}};
  for (const auto& h : hosts) {
    SCOPED_TRACE(std::string("host \"") + h.host + "\"");
    // The listener must live until the connects below are done, and it goes at the end of each
    // round, which frees the same port for the next host. The test accepts nothing itself: the
    // kernel completes the handshake for a listening socket.
    auto listener = NewServer({.Port = port, .BindHost = h.host}).listen();
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    net::io_context io;
    // Connecting with an error code turns a refusal into false instead of an exception.
    const auto reaches = [&](const char* address) {
      tcp::socket socket(io);
      beast::error_code ec;
      socket.connect({net::ip::make_address(address), static_cast<unsigned short>(port)}, ec);
      return !ec;
    };
    EXPECT_TRUE(reaches("127.0.0.1"));
    EXPECT_EQ(reaches("127.0.0.2"), h.lanReaches);
  }

  // A blank folder is the default one.
  testsupport::TempDir config;
  // These overrides must be in place before DefaultCertDir is called and last until the final
  // request, because the server works out its default folder from the same environment.
  const testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
  const testsupport::ScopedEnv appData("AppData", std::nullopt);
  const testsupport::ScopedEnv state("LOCALAPPDATA", config.file("state"));  // no installed folder there
  const auto fallback = tls::DefaultCertDir();
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  // rfind with position 0 can match only at the start, so 0 means the folder lies under the
  // temporary one. The assertion stops the test before the writes below could replace a ca.pem in
  // a user's real folder.
  ASSERT_EQ(fallback->rfind(config.path(), 0), 0u) << *fallback << " is not in the test's folder";
  ASSERT_FALSE(base::makeDirs(*fallback, 0700));
  ASSERT_FALSE(base::writeFile(base::joinPath(*fallback, "ca.pem"), "the default folder's CA\n", 0644));
  // The text can match only if the blank CertDir led the server to the folder that DefaultCertDir
  // named.
  EXPECT_EQ(testsupport::serve(NewServer({.CertDir = "  "}), makeRequest("GET", "/ca.pem")).body(), "the default folder's CA\n");
}

}  // namespace
}  // namespace printagent::app
