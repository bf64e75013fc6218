// The HTTP layer in memory, one request at a time through Server::serve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printagent/base/files.h"
#include "printagent/cors.h"
#include "printagent/envelope.h"
#include "printagent/server.h"
#include "printagent/tls/tls.h"
#include "tests/support/request.h"
#include "tests/support/temp_dir.h"

namespace printagent {

struct ServerTestAccess {
  static std::string listenAddress(const Server& s) { return s.listenAddress(); }
  static std::string certDir(const Server& s) { return s.certDir(); }
};

namespace {

using namespace std::string_literals;
using testsupport::Headers;
using testsupport::makeRequest;

Server testServer(const std::string& certDir = "") {
  return NewServer({.Port = 9110, .BindHost = "", .CertDir = certDir, .Version = "1.2.3", .Platform = "linux/amd64"});
}

std::string header(const Response& w, std::string_view name) {
  const auto it = w.find({name.data(), name.size()});
  return it == w.end() ? std::string("<absent>") : std::string(it->value());
}

void expectCORS(const Response& w, const std::string& allowHeaders = "Content-Type") {
  EXPECT_EQ(header(w, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(w, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(header(w, "Access-Control-Max-Age"), "86400");
  EXPECT_EQ(header(w, "Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(header(w, "Access-Control-Allow-Headers"), allowHeaders);
}

const std::string kMethodNotAllowed = "{\"code\":0,\"message\":\"method not allowed\"}\n";

TEST(Health, AnswersTheEnvelopeByteForByte) {
  const Server server = testServer();
  for (const char* target : {"/health", "/health?x=1&y=<2>", "/health?"}) {
    SCOPED_TRACE(target);
    const Response w = server.serve(makeRequest("GET", target), {});
    EXPECT_EQ(w.result_int(), 200u);
    EXPECT_EQ(header(w, "Content-Type"), "application/json");
    EXPECT_EQ(w.body(),
              "{\"code\":1,\"data\":{\"name\":\"marvek-print\",\"ok\":true,\"platform\":\"linux/amd64\","
              "\"version\":\"1.2.3\"},\"message\":\"OK\"}\n");
    EXPECT_EQ(header(w, "Content-Length"), std::to_string(w.body().size()));
    expectCORS(w);
  }
}

TEST(Routing, OtherMethodsThanExactlyGetAre405) {
  const Server server = testServer();
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "get"}) {
    SCOPED_TRACE(method);
    const Response w = server.serve(makeRequest(method, "/health"), {});
    EXPECT_EQ(w.result_int(), 405u);
    EXPECT_EQ(header(w, "Content-Type"), "application/json");
    EXPECT_EQ(w.body(), kMethodNotAllowed);
    expectCORS(w);
  }
}

TEST(Routing, HeadGetsStatusAndHeadersWithoutBody) {
  const Server server = testServer();
  const Response w = server.serve(makeRequest("HEAD", "/health"), {});
  EXPECT_EQ(w.result_int(), 405u);
  EXPECT_EQ(header(w, "Content-Type"), "application/json");
  // The length of the answer a GET-like request would get, so a client can
  // keep the connection; no body bytes follow.
  EXPECT_EQ(header(w, "Content-Length"), std::to_string(kMethodNotAllowed.size()));
  EXPECT_EQ(w.body(), "");
  expectCORS(w);
}

TEST(Routing, UnknownPathsAre404InPlainText) {
  const Server server = testServer();
  const struct {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/health/"}, {"GET", "/healthz"}, {"GET", "/HEALTH"},   {"GET", "/"},
      {"POST", "/print/"}, {"GET", "/ca.pem/x"}, {"GET", "/?/health"}, {"GET", "health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response w = server.serve(makeRequest(c.method, c.target), {});
    EXPECT_EQ(w.result_int(), 404u);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
    expectCORS(w);
  }
}

TEST(Cors, PreflightIs204OnEveryPathBeforeRouting) {
  const Server server = testServer();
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
    const Response w = server.serve(makeRequest("OPTIONS", c.target, c.headers), {});
    EXPECT_EQ(w.result_int(), 204u);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(header(w, "Content-Length"), "<absent>");
    EXPECT_EQ(header(w, "Vary"), "<absent>");
    expectCORS(w, c.allowHeaders);
  }
}

TEST(Cors, ReplacesEarlierValues) {
  Response w;
  w.set("Access-Control-Allow-Origin", "https://elsewhere.example");
  w.set("Access-Control-Allow-Headers", "x-old");
  applyCORS(w, makeRequest("GET", "/health"));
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

TEST(Envelope, WritersSetStatusTypeAndEnvelope) {
  Response ok;
  writeOK(ok, {{"printed", true}});
  EXPECT_EQ(ok.result_int(), 200u);
  EXPECT_EQ(header(ok, "Content-Type"), "application/json");
  EXPECT_EQ(ok.body(), "{\"code\":1,\"data\":{\"printed\":true},\"message\":\"OK\"}\n");

  Response failed;
  writeErr(failed, http::status::bad_request, "connect 10.0.0.5:9100: <refused> & gone");
  EXPECT_EQ(failed.result_int(), 400u);
  EXPECT_EQ(header(failed, "Content-Type"), "application/json");
  EXPECT_EQ(failed.body(), R"({"code":0,"message":"connect 10.0.0.5:9100: \u003crefused\u003e \u0026 gone"})" "\n");
}

class CADownload : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
};

TEST_F(CADownload, ServesTheFileByteForByte) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\r\nAB\0CD\n-----END CERTIFICATE-----\n"s;
  ASSERT_FALSE(base::writeFile(dir.file("ca.pem"), pem, 0644));
  // The configured folder is trimmed.
  const Server server = testServer("  " + dir.path() + "\t");
  const Response w = server.serve(makeRequest("GET", "/ca.pem?download=1"), {});
  EXPECT_EQ(w.result_int(), 200u);
  EXPECT_EQ(w.body(), pem);
  EXPECT_EQ(header(w, "Content-Type"), "application/x-pem-file");
  EXPECT_EQ(header(w, "Content-Disposition"), "attachment; filename=\"marvek-print-agent-ca.pem\"");
  expectCORS(w);
}

TEST_F(CADownload, UnreadableFileIs404AndOtherMethods405) {
  const std::string notFound = "{\"code\":0,\"message\":\"ca.pem not found\"}\n";
  {
    SCOPED_TRACE("missing");
    const Response w = testServer(dir.path()).serve(makeRequest("GET", "/ca.pem"), {});
    EXPECT_EQ(w.result_int(), 404u);
    EXPECT_EQ(w.body(), notFound);
    EXPECT_EQ(header(w, "Content-Type"), "application/json");
  }
  {
    SCOPED_TRACE("a directory");
    ASSERT_FALSE(base::makeDirs(dir.file("ca.pem"), 0755));
    const Response w = testServer(dir.path()).serve(makeRequest("GET", "/ca.pem"), {});
    EXPECT_EQ(w.result_int(), 404u);
    EXPECT_EQ(w.body(), notFound);
  }
  for (const char* method : {"POST", "HEAD"}) {
    SCOPED_TRACE(method);
    const Response w = testServer(dir.path()).serve(makeRequest(method, "/ca.pem"), {});
    EXPECT_EQ(w.result_int(), 405u);
    EXPECT_EQ(w.body(), std::string(method) == "HEAD" ? "" : kMethodNotAllowed);
    expectCORS(w);
  }
}

TEST(ServerConfig, DefaultsForPortHostAndFolder) {
  const struct {
    int port;
    const char* bindHost;
    const char* address;
  } cases[] = {
      {-1, "", "127.0.0.1:9110"},       {0, " \t ", "127.0.0.1:9110"},     {8443, "127.0.0.1", "127.0.0.1:8443"},
      {9110, " 0.0.0.0 ", "0.0.0.0:9110"}, {9110, "localhost", "localhost:9110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Server server = NewServer({.Port = c.port, .BindHost = c.bindHost});
    EXPECT_EQ(ServerTestAccess::listenAddress(server), c.address);
    EXPECT_EQ(server.config().Port, c.port > 0 ? c.port : 9110);
  }

  EXPECT_EQ(ServerTestAccess::certDir(NewServer({.CertDir = " /srv/tls "})), "/srv/tls");
  const auto fallback = tls::DefaultCertDir();
  EXPECT_EQ(ServerTestAccess::certDir(NewServer({.CertDir = "  "})), fallback.ok() ? *fallback : "");
}

}  // namespace
}  // namespace printagent
