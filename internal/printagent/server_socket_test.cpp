// The server on real sockets: a server on a free loopback port in a thread
// of its own, clients from tests/support.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <sstream>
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
#include "tests/support/base64.h"
#include "tests/support/cors.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_printer.h"
#include "tests/support/https_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace printagent {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::expectCORS;
using testsupport::ClientOptions;
using testsupport::HttpClient;
using testsupport::LogCapture;
using testsupport::rawExchange;
using testsupport::TestServer;

constexpr auto kPatience = 60s;  // generous: the machine may be busy

// A server that must start; the test fails at once otherwise.
std::unique_ptr<TestServer> mustStart(Config cfg, const tls::CertPaths* certs = nullptr) {
  auto started = TestServer::start(std::move(cfg), certs);
  EXPECT_TRUE(started.ok()) << started.error().text();
  return started.ok() ? std::move(*started) : nullptr;
}

const std::string kHealthBody =
    "{\"code\":1,\"data\":{\"name\":\"marvek-print\",\"ok\":true,\"platform\":\"linux/amd64\","
    "\"version\":\"9.9.9\"},\"message\":\"OK\"}\n";

Config configFor(int port, const httpserver::Limits& limits = {}) {
  return {.Port = port, .BindHost = "127.0.0.1", .Version = "9.9.9", .Platform = "linux/amd64", .Limits = limits};
}

// A TLS directory with a CA and a server certificate for the loopback names.
class TLSServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = tls::EnsureLocalhostCert(dir.path(), {"localhost", "127.0.0.1", "::1"}, false);
    ASSERT_TRUE(made.ok()) << made.error().text();
    certs = *made;
  }

  std::unique_ptr<TestServer> serve(const httpserver::Limits& limits = {}) {
    return mustStart(configFor(0, limits), &certs);
  }

  testsupport::TempDir dir;
  tls::CertPaths certs;
};

TEST_F(TLSServer, VerifiedKeepAliveConnectionServesSeveralRequests) {
  auto server = serve();
  ASSERT_TRUE(server);
  const int port = server->port();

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
  auto server = serve();
  ASSERT_TRUE(server);
  const int port = server->port();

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
  auto server = serve();
  ASSERT_TRUE(server);
  const int port = server->port();

  for (const char* request : {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HEAD /health HTTP/1.1\r\n\r\n",
                              "POST /print HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "PUT /print HTTP/1.0\r\n\r\n",
                              "OPTIONS /print HTTP/1.1\r\nOrigin: http://pos.example\r\n\r\n"}) {
    SCOPED_TRACE(request);
    // rawExchange returns only once the server has closed the connection.
    auto answer = rawExchange(port, request);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(*answer, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  }
}

TEST_F(TLSServer, EachAbortedHandshakeLogsOneLineAndServingGoesOn) {
  // A CA of its own that the server's certificate does not chain to.
  testsupport::TempDir otherDir;
  auto other = tls::EnsureLocalhostCert(otherDir.path(), {"127.0.0.1"}, false);
  ASSERT_TRUE(other.ok()) << other.error().text();

  auto server = serve();
  ASSERT_TRUE(server);
  const int port = server->port();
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
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from 127\.0\.0\.1:\d+: (.+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_NE(m[1].str().find("unknown ca"), std::string::npos) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[1].str(), "EOF");
}

// A LAN peer's requests are logged at a bounded rate: the first few of an
// interval, then one line counting those left out before its next logged
// one. This PC's are all logged.
TEST_F(TLSServer, RequestLinesFromOneLANPeerAreLoggedAtABoundedRate) {
  httpserver::Limits limits;
  limits.requestLogPerPeer = 3;
  limits.requestLogEvery = 3s;
  auto server = serve(limits);
  ASSERT_TRUE(server);
  LogCapture log;
  const auto printers = [&](const std::string& from, int times) {
    ClientOptions options;
    options.caFile = certs.caFile;
    options.sourceAddress = from;
    HttpClient client(server->port(), options);
    for (int i = 0; i < times; ++i) {
      auto r = client.request("GET", "/printers");
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  };
  const auto begin = std::chrono::steady_clock::now();
  printers("127.0.0.2", 10);
  printers("127.0.0.3", 1);
  printers("127.0.0.1", 5);
  // Each /printers writes "listing" and then "found" or "error".
  const auto listed = [&] { return log.count("[printers] listing system printers"); };
  ASSERT_TRUE(eventually([&] { return listed() == 3 + 1 + 5; })) << log.text();
  EXPECT_EQ(log.count("were not logged"), 0);
  ASSERT_LT(std::chrono::steady_clock::now() - begin, limits.requestLogEvery) << "too slow to test the interval";

  std::this_thread::sleep_until(begin + limits.requestLogEvery + 100ms);
  printers("127.0.0.2", 1);
  ASSERT_TRUE(eventually([&] { return listed() == 10; })) << log.text();
  const auto lines = log.lines();
  const auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("were not logged") != std::string::npos;
  });
  ASSERT_NE(summary, lines.end()) << log.text();
  EXPECT_TRUE(summary->ends_with("http: 7 requests from 127.0.0.2 were not logged (at most 3 per 3s from one address)"))
      << *summary;
  ASSERT_NE(summary + 1, lines.end());
  EXPECT_NE((summary + 1)->find("[printers] listing"), std::string::npos) << "before the request it precedes";
}

// A request header trickled a byte at a time loses its connection at the
// header limit, though bytes keep coming well within the stall limit.
TEST(PlainServer, AHeaderTrickledByteByByteIsDroppedAtTheHeaderLimit) {
  httpserver::Limits limits;
  limits.headerTotal = 2s;
  Config cfg = configFor(0, limits);
  auto plain = mustStart(std::move(cfg), nullptr);
  ASSERT_TRUE(plain);
  const int slow = testsupport::connectFrom("127.0.0.2", plain->port());
  ASSERT_GE(slow, 0);
  const std::string header = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (std::size_t i = 0; !closed && std::chrono::steady_clock::now() - start < 20s; ++i) {
    const char byte = i < header.size() ? header[i] : 'a';
    closed = ::send(slow, &byte, 1, MSG_NOSIGNAL) != 1;
    char scratch[256];
    if (!closed && ::recv(slow, scratch, sizeof scratch, MSG_DONTWAIT) == 0) closed = true;
    if (!closed) std::this_thread::sleep_for(200ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(slow);
  EXPECT_TRUE(closed);
  EXPECT_GE(took, limits.headerTotal);
  EXPECT_LT(took, limits.headerTotal + 3s * testsupport::kSlowdown);
  EXPECT_TRUE(eventually([&] { return plain->activeConnections() == 0; }));
}

// A flood of failed handshakes from the LAN must not fill the disk: a LAN
// peer's first failure is logged, then one line per interval with the count
// left out.
TEST_F(TLSServer, HandshakeFailuresAreLoggedOncePerPeerAndInterval) {
  httpserver::Limits limits;
  limits.handshakeLogEvery = 3s;
  auto server = serve(limits);
  ASSERT_TRUE(server);
  const int port = server->port();
  LogCapture log;
  // Connects and leaves at once: the handshake fails with EOF. One after the
  // other, so the per-address cap never closes one unanswered.
  const auto leave = [&](const std::string& from, int times) {
    for (int i = 0; i < times; ++i) {
      const int fd = testsupport::connectFrom(from, port);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_TRUE(eventually([&] { return server->activeConnections() == 0; }));
    }
  };
  const auto begin = std::chrono::steady_clock::now();
  const struct {
    const char* name;
    std::string from;
    int connections;
    std::vector<std::string> newLines;  // how the lines it adds end, after "from <from>:<port>: "
  } steps[] = {
      {"a peer's first failure", "127.0.0.2", 1, {"EOF"}},
      {"its flood adds nothing", "127.0.0.2", 30, {}},
      {"another peer's first failure", "127.0.0.3", 1, {"EOF"}},
      {"this PC's are all logged", "127.0.0.1", 3, {"EOF", "EOF", "EOF"}},
      {"a record that is not TLS from a LAN peer counts with its others", "127.0.0.3", 0, {}},
  };
  std::size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    leave(step.from, step.connections);
    if (step.connections == 0) {
      const int fd = testsupport::connectFrom(step.from, port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, "\x01\x02\x03\x04\x05\x06", 6, MSG_NOSIGNAL), 6);
      ::close(fd);
      ASSERT_TRUE(eventually([&] { return server->activeConnections() == 0; }));
    }
    const auto lines = log.waitLines(seen + step.newLines.size(), 10s);
    ASSERT_EQ(lines.size(), seen + step.newLines.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < step.newLines.size(); ++i) {
      const std::string& got = lines[seen + i];
      EXPECT_NE(got.find("http: TLS handshake error from " + step.from + ":"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with(": " + step.newLines[i])) << got;
    }
    seen = lines.size();
  }
  ASSERT_LT(std::chrono::steady_clock::now() - begin, limits.handshakeLogEvery) << "too slow to test the interval";
  std::this_thread::sleep_until(begin + limits.handshakeLogEvery + 100ms);
  leave("127.0.0.2", 1);
  const auto lines = log.waitLines(seen + 1, 10s);
  ASSERT_EQ(lines.size(), seen + 1) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines.back().ends_with(": EOF (30 more from this peer left out)")) << lines.back();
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
    {
      // ListenAndServeTLS itself: it returns at once when loading fails.
      Server server = NewServer(configFor(port));
      const base::Error err = server.ListenAndServeTLS(c.certFile, c.keyFile);
      EXPECT_EQ(err.text().substr(0, c.error.size()), c.error) << err.text();
    }
    auto started = TestServer::start(configFor(port), &files);
    ASSERT_FALSE(started.ok()) << "serving";
    EXPECT_EQ(started.error().text().substr(0, c.error.size()), c.error) << started.error().text();
    // The listener is closed again: the port is free for the next server.
    EXPECT_TRUE(mustStart(configFor(port)));
  }
}

TEST(ListenErrors, AreReturnedAtOnceWithTheSystemsReason) {
  auto first = mustStart(configFor(0));
  ASSERT_TRUE(first);
  const int port = first->port();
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
    // The adapters return these at once, before serving anything.
    Server server = NewServer(c.cfg);
    const base::Error err = c.tls ? server.ListenAndServeTLS(certs->certFile, certs->keyFile) : server.ListenAndServe();
    EXPECT_EQ(err.text(), c.error);
  }
  EXPECT_FALSE(first->stoppedWith().has_value()) << "the first server must keep serving";
  HttpClient client(port);
  auto res = client.request("GET", "/health");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, kHealthBody);
}

TEST(Listen, HostNamesResolveAndBlankMeansLoopback) {
  for (const char* host : {" localhost ", "  "}) {
    SCOPED_TRACE(host);
    auto server = mustStart({.BindHost = host, .Version = "9.9.9", .Platform = "linux/amd64"});
    ASSERT_TRUE(server);
    HttpClient client(server->port());
    auto res = client.request("GET", "/health");
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 200);
  }
}

// The headers of a raw answer, parsed (status line first).
testsupport::HttpResponse parseAnswer(const std::string& raw) {
  testsupport::HttpResponse res;
  std::istringstream in(raw);
  std::string line;
  std::getline(in, line);
  if (line.size() > 12) res.status = std::stoi(line.substr(9, 3));
  while (std::getline(in, line) && line != "\r") {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value = std::string(base::trimSpace(value));
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  const std::size_t bodyAt = raw.find("\r\n\r\n");
  if (bodyAt != std::string::npos) res.body = raw.substr(bodyAt + 4);
  return res;
}

// Plain HTTP with shrunken limits; the same connection loop serves HTTPS.
class LimitedServer : public ::testing::Test {
 protected:
  void serve(const httpserver::Limits& limits) {
    server = mustStart(configFor(0, limits));
    ASSERT_TRUE(server);
    port = server->port();
  }
  bool stillServing() {
    HttpClient client(port);
    auto res = client.request("GET", "/health");
    return res.ok() && res->status == 200 && res->body == kHealthBody;
  }

  std::unique_ptr<TestServer> server;
  int port = 0;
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
    EXPECT_EQ(res->body, "{\"code\":0,\"message\":\"request body too large (limit 1 KiB)\"}\n");
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    expectCORS(*res);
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
    EXPECT_NE(answer->find("request body too large (limit 1 KiB)"), std::string::npos);
    expectCORS(parseAnswer(*answer));
  }
  EXPECT_TRUE(stillServing());
}

// Large bodies are read straight into memory kept from earlier ones; the
// bytes after each belong to the next request and must stay there.
TEST_F(LimitedServer, PipelinedLargeJobsEachPrintWhole) {
  serve({});
  auto printer = testsupport::FakePrinter::recording();
  std::string bytes;
  std::vector<std::string> jobs;
  for (const std::size_t size : {600u << 10, 300u << 10}) {  // the second fits the first one's memory
    std::string job(size, '\0');
    for (std::size_t i = 0; i < size; ++i) job[i] = static_cast<char>(i * 13 + jobs.size());
    const std::string body = "{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(printer->port()) +
                             ",\"data_base64\":\"" + testsupport::base64Encode(job) + "\"}";
    bytes += "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    jobs.push_back(std::move(job));
  }
  bytes += "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  auto answer = rawExchange(port, bytes);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // A job's answer begins so; its id follows.
  const std::string printed = "{\"code\":1,\"data\":{\"confirmed\":true,\"job_id\":\"";
  std::size_t at = 0;
  for (const std::string& expected : {printed, printed, kHealthBody}) {
    at = answer->find("HTTP/1.1 200 OK\r\n", at);
    ASSERT_NE(at, std::string::npos) << *answer;
    at = answer->find("\r\n\r\n", at) + 4;
    EXPECT_EQ(answer->substr(at, expected.size()), expected);
  }
  ASSERT_TRUE(printer->waitForConnections(2, kPatience));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_TRUE(printer->waitForBytes(i, jobs[i].size(), kPatience));
    EXPECT_TRUE(printer->jobs()[i] == jobs[i]) << "job " << i << " differs";
  }
}

TEST_F(LimitedServer, BadRequestsGetAPlainAnswerWithCORSAndTheConnectionCloses) {
  serve({.headerBytes = 1024});
  const struct {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body;
    std::string allowHeaders = "Content-Type";  // what the header read so far asked for
  } cases[] = {
      {"header over the limit",
       "GET /health HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Headers: x-shop\r\nX-Big: " +
           std::string(2048, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large", "x-shop"},
      {"malformed request line", "GET /health HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      {"malformed header", "GET /health HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
       "400 Bad Request"},
      {"chunk extension over its bound",
       "POST /print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(8192, 'e') +
           "\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      {"trailer over the header limit",
       "POST /print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
           std::string(2048, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rawExchange(port, c.request);  // returns once the server closed
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->substr(0, c.statusLine.size()), c.statusLine) << *answer;
    const auto res = parseAnswer(*answer);
    expectCORS(res, c.allowHeaders);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Connection"), "close");
  }
  {
    SCOPED_TRACE("HTTP/1.0 without keep-alive");
    auto answer = rawExchange(port, "GET /health HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_TRUE(answer->starts_with("HTTP/1.0 200 OK\r\n")) << *answer;
  }
  EXPECT_TRUE(stillServing());
}

TEST_F(LimitedServer, BodiesOverTheMemoryBudgetGet503AndOthersGoOn) {
  // 4 KiB of memory at four bytes per body byte: 1 KiB of body at once.
  serve({.bodyBudget = 4096, .bodyOverhead = 4});
  {
    SCOPED_TRACE("within the budget the route answers");
    HttpClient client(port);
    auto res = client.request("POST", "/health", {}, std::string(1024, 'x'));
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 405);
    EXPECT_TRUE(res->keepAlive);
  }
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared length", "POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n"},
      {"chunks as they arrive", "POST /print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" +
                                    std::string(512, 'x') + "\r\n200\r\n" + std::string(512, 'x') + "\r\n1\r\nx\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rawExchange(port, c.request);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    const auto res = parseAnswer(*answer);
    EXPECT_EQ(res.status, 503) << *answer;
    EXPECT_EQ(res.body, "{\"code\":0,\"message\":\"agent busy, retry shortly\"}\n");
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.header("Retry-After"), "5");
    // A page of another origin may read Retry-After only when it is exposed.
    EXPECT_EQ(res.header("Access-Control-Expose-Headers"), "Retry-After");
    EXPECT_EQ(res.header("Connection"), "close");
    expectCORS(res);
  }
  // Every refused body gave its share back.
  EXPECT_TRUE(stillServing());
  HttpClient client(port);
  auto res = client.request("POST", "/health", {}, std::string(1024, 'x'));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 405);
}

// A connection that goes quiet is closed by the limit of the phase it is in.
TEST_F(LimitedServer, QuietConnectionsAreClosedByTheLimitOfTheirPhase) {
  const httpserver::Limits limits{
      .handshake = 1s, .idle = 2s, .requestStall = 1s, .requestTotal = 3s, .answerStall = 1s, .answerTotal = 3s};
  serve(limits);
  const auto slow = std::chrono::duration_cast<std::chrono::seconds>(kPatience);
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
    std::function<void(int port)> run;  // returns once the server closed
  } cases[] = {
      {"no first byte", limits.handshake,
       [&](int p) {
         const auto answer = rawExchange(p, "", false, slow);
         EXPECT_TRUE(answer.ok() && answer->empty());
       }},
      {"half a request", limits.requestStall,
       [&](int p) {
         const auto answer = rawExchange(
             p, "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"a\"", false, slow);
         EXPECT_TRUE(answer.ok() && answer->empty());
       }},
      {"idle keep-alive connection", limits.idle,
       [&](int p) {
         HttpClient client(p, {.timeout = slow});
         auto res = client.request("GET", "/health");
         EXPECT_TRUE(res.ok() && res->keepAlive);
         EXPECT_FALSE(client.waitClosed());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, c.run, port);
    EXPECT_TRUE(stillServing()) << "a quiet connection must not hold up others";
    done.get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.limit - 100ms);
    EXPECT_LT(took, c.limit + 5s);
  }
  {
    SCOPED_TRACE("a request that trickles past its total");
    // One byte every half second keeps the stall limit away; the total ends it.
    const auto start = std::chrono::steady_clock::now();
    const int fd = testsupport::connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::string request = "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n";
    bool closed = false;
    for (std::size_t i = 0; i < request.size() + 100 && !closed; ++i) {
      const char byte = i < request.size() ? request[i] : 'x';
      closed = ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1;
      if (!closed) std::this_thread::sleep_for(500ms);
      if (std::chrono::steady_clock::now() - start > limits.requestTotal + 2s) {
        char buf[16];
        closed = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0;
      }
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, limits.requestTotal);
    EXPECT_LT(took, limits.requestTotal + 5s);
  }
  EXPECT_TRUE(stillServing());
  EXPECT_TRUE(eventually([&] { return server->activeConnections() == 0; }));
}

TEST_F(LimitedServer, ClientsOverTheConnectionCapWaitTheirTurn) {
  serve({.connections = 2, .loopbackReserve = 1});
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

TEST_F(TLSServer, ARenewedCertificateServesNewConnections) {
  auto server = serve();
  ASSERT_TRUE(server);
  HttpClient before(server->port(), {.caFile = certs.caFile});
  ASSERT_TRUE(before.request("GET", "/health").ok());

  testsupport::TempDir renewedDir;
  auto renewed = tls::EnsureLocalhostCert(renewedDir.path(), {"127.0.0.1"}, false);
  ASSERT_TRUE(renewed.ok()) << renewed.error().text();
  auto context = httpserver::loadServerTLS(renewed->certFile, renewed->keyFile);
  ASSERT_TRUE(context.ok()) << context.error().text();
  server->tls()->set(*context);

  HttpClient after(server->port(), {.caFile = renewed->caFile});
  auto res = after.request("GET", "/health");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // The connection made before keeps going with the certificate it began with.
  res = before.request("GET", "/health");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace printagent
