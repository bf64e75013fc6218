// The server on real sockets: a server on a free loopback port in a thread
// of its own, clients from tests/support.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "printagent/base/files.h"
#include "printagent/base/log.h"
#include "printagent/base/process.h"
#include "printagent/base/strings.h"
#include "printagent/server.h"
#include "printagent/tls/tls.h"
#include "tests/support/https_client.h"
#include "tests/support/temp_dir.h"

namespace printagent {
namespace {

using namespace std::chrono_literals;
using testsupport::ClientOptions;
using testsupport::HttpClient;
using testsupport::rawExchange;

constexpr auto kPatience = 60s;  // generous: the machine may be busy

// What ListenAndServe(TLS) returned, once it returns.
struct Outcome {
  std::mutex mutex;
  std::optional<base::Error> error;
  std::optional<base::Error> get() {
    std::lock_guard lock(mutex);
    return error;
  }
};

// Serving never stops, so a server that starts lives, with its thread, as
// long as the test process; one that fails to start goes with its thread.
std::shared_ptr<Outcome> startServing(Config cfg, const ServerLimits& limits, const tls::CertPaths* certs) {
  auto server = std::make_unique<Server>(NewServer(std::move(cfg)));
  server->setLimits(limits);
  auto outcome = std::make_shared<Outcome>();
  std::optional<tls::CertPaths> files;
  if (certs) files = *certs;
  std::thread([server = std::move(server), outcome, files] {
    base::Error err = files ? server->ListenAndServeTLS(files->certFile, files->keyFile) : server->ListenAndServe();
    std::lock_guard lock(outcome->mutex);
    outcome->error = err;
  }).detach();
  return outcome;
}

// The error a server that must fail to start returns, or nothing when it
// keeps running.
std::optional<base::Error> startupError(const std::shared_ptr<Outcome>& outcome) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (auto err = outcome->get()) return err;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Waits until /health answers (over TLS when caFile is set), so no probe
// ever counts as an aborted handshake.
::testing::AssertionResult waitServing(int port, const std::shared_ptr<Outcome>& outcome,
                                       const std::string& caFile = "") {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    if (auto err = outcome->get()) return ::testing::AssertionFailure() << "server stopped: " << err->text();
    HttpClient client(port, {.caFile = caFile, .timeout = 10s});
    auto res = client.request("GET", "/health");
    if (res.ok() && res->status == 200) return ::testing::AssertionSuccess();
    last = res.ok() ? std::to_string(res->status) : res.error().text();
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "not serving on " << port << ": " << last;
}

const std::string kHealthBody =
    "{\"code\":1,\"data\":{\"name\":\"marvek-print\",\"ok\":true,\"platform\":\"linux/amd64\","
    "\"version\":\"9.9.9\"},\"message\":\"OK\"}\n";

Config configFor(int port) { return {.Port = port, .BindHost = "127.0.0.1", .Version = "9.9.9", .Platform = "linux/amd64"}; }

// A TLS directory with a CA and a server certificate for the loopback names.
class TLSServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = tls::EnsureLocalhostCert(dir.path(), {"localhost", "127.0.0.1", "::1"}, false);
    ASSERT_TRUE(made.ok()) << made.error().text();
    certs = *made;
  }

  std::shared_ptr<Outcome> serve(int port, const ServerLimits& limits = {}) {
    return startServing(configFor(port), limits, &certs);
  }

  testsupport::TempDir dir;
  tls::CertPaths certs;
};

TEST_F(TLSServer, VerifiedKeepAliveConnectionServesSeveralRequests) {
  const int port = testsupport::freePort();
  auto outcome = serve(port);
  ASSERT_TRUE(waitServing(port, outcome, certs.caFile));

  HttpClient client(port, {.caFile = certs.caFile});
  ASSERT_FALSE(client.connect());
  // A preflight (204, no body) and a HEAD (length but no body) must leave
  // the connection usable for the requests after them.
  const struct {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
  } steps[] = {
      {"GET", "/health", 200, kHealthBody},
      {"OPTIONS", "/print", 204, ""},
      {"HEAD", "/health", 405, ""},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      {"GET", "/health?again", 200, kHealthBody},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.method) + " " + step.target);
    auto res = client.request(step.method, step.target);
    ASSERT_TRUE(res.ok()) << res.error().text();  // the same connection throughout
    EXPECT_EQ(res->status, static_cast<int>(step.status));
    EXPECT_EQ(res->body, step.body);
    EXPECT_TRUE(res->keepAlive);
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(TLSServer, AcceptsTLS12And13AndRefusesOlderVersions) {
  const int port = testsupport::freePort();
  auto outcome = serve(port);
  ASSERT_TRUE(waitServing(port, outcome, certs.caFile));

  const struct {
    const char* name;
    int version;
    bool accepted;
  } cases[] = {
      {"TLS 1.0", TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port, {.caFile = certs.caFile, .minTlsVersion = c.version, .maxTlsVersion = c.version});
    auto res = client.request("GET", "/health");
    EXPECT_EQ(res.ok(), c.accepted) << (res.ok() ? "answered" : res.error().text());
  }
}

TEST_F(TLSServer, PlainHTTPOnTheTLSPortGetsABare400AndTheConnectionCloses) {
  const int port = testsupport::freePort();
  auto outcome = serve(port);
  ASSERT_TRUE(waitServing(port, outcome, certs.caFile));

  // rawExchange returns only once the server has closed the connection.
  auto answer = rawExchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

// Points the process-wide logger at a file for the test's duration.
class LogCapture {
 public:
  LogCapture() : path_(dir_.file("agent.log")), file_(std::fopen(path_.c_str(), "a")) { base::setLogOutput(file_); }
  ~LogCapture() {
    base::setLogOutput(stderr);
    std::fclose(file_);
  }
  std::vector<std::string> lines() const {
    auto text = base::readFile(path_);
    return text.ok() ? base::split(*text, '\n') : std::vector<std::string>{};
  }
  // Waits until there are count lines (or the patience runs out).
  std::vector<std::string> waitLines(std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    auto got = lines();
    while (got.size() < count + 1 && std::chrono::steady_clock::now() < until) {  // split leaves a last ""
      std::this_thread::sleep_for(50ms);
      got = lines();
    }
    return got;
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  std::FILE* file_;
};

TEST_F(TLSServer, EachAbortedHandshakeLogsOneLineAndServingGoesOn) {
  // A CA of its own that the server's certificate does not chain to.
  testsupport::TempDir otherDir;
  auto other = tls::EnsureLocalhostCert(otherDir.path(), {"127.0.0.1"}, false);
  ASSERT_TRUE(other.ok()) << other.error().text();

  const int port = testsupport::freePort();
  auto outcome = serve(port);
  ASSERT_TRUE(waitServing(port, outcome, certs.caFile));
  LogCapture log;

  HttpClient untrusting(port, {.caFile = other->caFile});
  EXPECT_TRUE(untrusting.connect()) << "the handshake must fail";
  auto lines = log.waitLines(1);

  // A client that connects and leaves without a word.
  auto silent = rawExchange(port, "", /*endAfterSend=*/true);
  EXPECT_TRUE(silent.ok()) << silent.error().text();
  lines = log.waitLines(2);

  HttpClient trusting(port, {.caFile = certs.caFile});
  auto res = trusting.request("GET", "/health");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  trusting.close();

  lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "");
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from 127\.0\.0\.1:\d+: (.+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_NE(m[1].str().find("unknown ca"), std::string::npos) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[1].str(), "EOF");
}

TEST_F(TLSServer, CertificateProblemsAreReturnedAtOnce) {
  testsupport::TempDir otherDir;
  auto other = tls::EnsureLocalhostCert(otherDir.path(), {"127.0.0.1"}, false);
  ASSERT_TRUE(other.ok()) << other.error().text();
  ASSERT_FALSE(base::writeFile(dir.file("garbage.pem"), "not a certificate\n", 0644));
  const auto rsa = base::runCommand("openssl", {"genpkey", "-algorithm", "RSA", "-out", dir.file("rsa.pem")});
  ASSERT_FALSE(rsa.error) << rsa.output;

  const struct {
    const char* name;
    std::string certFile;
    std::string keyFile;
    std::string error;  // the start of the error text
  } cases[] = {
      {"missing certificate", dir.file("none.pem"), certs.keyFile,
       "open " + dir.file("none.pem") + ": no such file or directory"},
      {"missing key", certs.certFile, dir.file("none.pem"), "open " + dir.file("none.pem") + ": no such file"},
      {"not PEM", dir.file("garbage.pem"), certs.keyFile, "tls: load certificate " + dir.file("garbage.pem") + ": "},
      {"key is no key", certs.certFile, dir.file("garbage.pem"), "tls: load key " + dir.file("garbage.pem") + ": "},
      {"key of another certificate", certs.certFile, other->keyFile, "tls: private key does not match public key"},
      {"key of another type", certs.certFile, dir.file("rsa.pem"), "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testsupport::freePort();
    const tls::CertPaths files{c.certFile, c.keyFile, ""};
    auto err = startupError(startServing(configFor(port), {}, &files));
    ASSERT_TRUE(err.has_value()) << "still serving";
    EXPECT_EQ(err->text().substr(0, c.error.size()), c.error) << err->text();
    // The listener is closed again: the port is free for the next server.
    auto retry = startServing(configFor(port), {}, nullptr);
    EXPECT_TRUE(waitServing(port, retry));
  }
}

TEST(ListenErrors, AreReturnedAtOnceWithTheSystemsReason) {
  const int port = testsupport::freePort();
  auto first = startServing(configFor(port), {}, nullptr);
  ASSERT_TRUE(waitServing(port, first));
  testsupport::TempDir dir;
  auto certs = tls::EnsureLocalhostCert(dir.path(), {"127.0.0.1"}, false);
  ASSERT_TRUE(certs.ok()) << certs.error().text();

  const std::string inUse = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
  const struct {
    const char* name;
    Config cfg;
    bool tls;
    std::string error;
  } cases[] = {
      {"port in use, HTTP", configFor(port), false, inUse},
      {"port in use, HTTPS", configFor(port), true, inUse},
      {"port out of range", {.Port = 70000}, false, "listen tcp 127.0.0.1:70000: address 70000: invalid port"},
      {"bare IPv6 host", {.Port = port, .BindHost = "::1"}, false,
       "listen tcp ::1:" + std::to_string(port) + ": address ::1:" + std::to_string(port) +
           ": too many colons in address"},
      {"address not on this machine", {.Port = port, .BindHost = "192.0.2.1"}, false,
       "listen tcp 192.0.2.1:" + std::to_string(port) + ": bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = startupError(startServing(c.cfg, {}, c.tls ? &*certs : nullptr));
    ASSERT_TRUE(err.has_value()) << "still serving";
    EXPECT_EQ(err->text(), c.error);
  }
  EXPECT_FALSE(first->get().has_value()) << "the first server must keep serving";
}

TEST(Listen, HostNamesResolveAndBlankMeansLoopback) {
  for (const char* host : {" localhost ", "  "}) {
    SCOPED_TRACE(host);
    const int port = testsupport::freePort();
    auto outcome = startServing({.Port = port, .BindHost = host, .Version = "9.9.9", .Platform = "linux/amd64"}, {},
                                nullptr);
    ASSERT_TRUE(waitServing(port, outcome));
  }
}

// Plain HTTP with shrunken limits; the same connection loop serves HTTPS.
class LimitedServer : public ::testing::Test {
 protected:
  std::shared_ptr<Outcome> serve(const ServerLimits& limits) {
    auto outcome = startServing(configFor(port), limits, nullptr);
    EXPECT_TRUE(waitServing(port, outcome));
    return outcome;
  }
  bool stillServing() {
    HttpClient client(port);
    auto res = client.request("GET", "/health");
    return res.ok() && res->status == 200 && res->body == kHealthBody;
  }

  const int port = testsupport::freePort();
};

TEST_F(LimitedServer, OversizedBodyGets413ThenCloseAndServingGoesOn) {
  serve({.bodyBytes = 1024});

  {
    SCOPED_TRACE("at the limit the route answers");
    HttpClient client(port);
    auto res = client.request("POST", "/health", {}, std::string(1024, 'x'));
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 405);
  }
  {
    SCOPED_TRACE("declared length over the limit");
    HttpClient client(port);
    auto res = client.request("POST", "/print", {{"Content-Type", "application/json"}}, std::string(4096, 'x'));
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, "{\"code\":0,\"message\":\"request body too large\"}\n");
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(res->keepAlive);
    EXPECT_FALSE(client.waitClosed());
  }
  {
    SCOPED_TRACE("chunked body over the limit");
    const std::string chunk(2048, 'x');
    auto answer = rawExchange(port, "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                                        chunk + "\r\n0\r\n\r\n");
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << *answer;
    EXPECT_NE(answer->find("request body too large"), std::string::npos);
  }
  EXPECT_TRUE(stillServing());
}

TEST_F(LimitedServer, BadRequestsGetAPlainAnswerAndTheConnectionCloses) {
  serve({.headerBytes = 1024});
  const struct {
    const char* name;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"header over the limit", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"malformed request line", "GET /health HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/1.0 without keep-alive", "GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rawExchange(port, c.request);  // returns once the server closed
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->substr(0, c.statusLine.size()), c.statusLine) << *answer;
  }
  EXPECT_TRUE(stillServing());
}

TEST_F(LimitedServer, SilentClientsAreDisconnectedAfterTheReceiveLimit) {
  serve({.receive = 1s});
  {
    SCOPED_TRACE("half a request");
    auto halfRequest = std::async(std::launch::async, [this] {
      return rawExchange(port, "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"a\"", false,
                         std::chrono::duration_cast<std::chrono::seconds>(kPatience));
    });
    EXPECT_TRUE(stillServing()) << "a stalled connection must not hold up others";
    auto answer = halfRequest.get();
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(*answer, "");
  }
  {
    SCOPED_TRACE("idle keep-alive connection");
    HttpClient client(port, {.timeout = std::chrono::duration_cast<std::chrono::seconds>(kPatience)});
    auto res = client.request("GET", "/health");
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_TRUE(res->keepAlive);
    EXPECT_FALSE(client.waitClosed());
  }
  EXPECT_TRUE(stillServing());
}

TEST_F(LimitedServer, ClientsOverTheConnectionCapWaitTheirTurn) {
  serve({.connections = 2});
  // The probe that saw the server up may still hold its slot for a moment;
  // two held connections that have been answered are certainly accepted.
  HttpClient first(port), second(port);
  ASSERT_TRUE(first.request("GET", "/health").ok());
  ASSERT_TRUE(second.request("GET", "/health").ok());

  auto third = std::async(std::launch::async, [this] {
    HttpClient client(port, {.timeout = std::chrono::duration_cast<std::chrono::seconds>(kPatience)});
    auto res = client.request("GET", "/health");
    return res.ok() ? res->status : -1;
  });
  EXPECT_EQ(third.wait_for(2s), std::future_status::timeout) << "served although both slots are taken";
  first.close();
  ASSERT_EQ(third.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(third.get(), 200);
}

}  // namespace
}  // namespace printagent
