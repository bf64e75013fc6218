// The server on real sockets: a server on a free loopback port in a thread
// of its own, clients from tests/support. What the transport does on its
// own (limits, deadlines, sniffing, handshake lines) is tested in
// httpserver; here, what the routes, CORS and the envelope add to it.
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
#include "printagent/app/server.h"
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

namespace printagent::app {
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
  // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that return
  // void. The null returned below is what callers check before using the server.
  EXPECT_TRUE(started.ok()) << started.error().text();
  return started.ok() ? std::move(*started) : nullptr;
}

// The exact bytes of Server's healthBody: nlohmann::json sorts keys, so name, ok, platform and
// version come alphabetically. Version and platform must match what configFor sets.
const std::string kHealthBody =
    "{\"code\":1,\"data\":{\"name\":\"marvek-print\",\"ok\":true,\"platform\":\"linux/amd64\","
    "\"version\":\"9.9.9\"},\"message\":\"OK\"}\n";

// Tests that pass port 0 read the real one from TestServer::port(). Given to Server directly, a
// port of 0 becomes kDefaultPort.
Config configFor(int port, const httpserver::Limits& limits = {}) {
  return {.Port = port, .BindHost = "127.0.0.1", .Version = "9.9.9", .Platform = "linux/amd64", .Limits = limits};
}

// A TLS directory with a CA and a server certificate for the loopback names.
class TLSServer : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each gets its own directory and certificates. A
  // failed ASSERT here keeps the test body from running.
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
  // connect() returns an error value, so false means it succeeded; the same holds for the other
  // ASSERT_FALSE calls on base::Error results in these tests.
  ASSERT_FALSE(client.connect());
  // A preflight (204, no body) and a HEAD (length but no body) must leave
  // the connection usable for the requests after them.
  const struct {
    const char* method;
    const char* target;
    // HEAD /health expects 405 because handleHealth accepts GET alone. Server::serve empties a
    // HEAD body after setting the length, so the client must not wait for bytes that the length
    // announces. The last step passes because route() cuts the path at the question mark.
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
    // No AllowedOrigins are configured, so any origin is allowed, and the CORS layer wraps the
    // route table: the 404 and the 405 carry the header as well.
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*");
  }
}

// A LAN peer's requests are logged at a bounded rate: the first few of an
// interval, then one line counting those left out before its next logged
// one. This PC's are all logged.
TEST_F(TLSServer, RequestLinesFromOneLANPeerAreLoggedAtABoundedRate) {
  httpserver::Limits limits;
  // Three logged requests per interval and a short interval keep the counts below easy to follow:
  // ten requests from one peer leave seven unlogged.
  limits.requestLogPerPeer = 3;
  limits.requestLogEvery = 3s;
  auto server = serve(limits);
  ASSERT_TRUE(server);
  LogCapture log;
  // The ASSERT inside returns from this lambda, not from the test; a request that failed also
  // shows up in the line counts checked afterwards.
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
  // If the requests above took longer than one interval, the allowance would have been renewed
  // midway and the counts would prove nothing, so a slow run fails here with its own message.
  ASSERT_LT(std::chrono::steady_clock::now() - begin, limits.requestLogEvery) << "too slow to test the interval";

  // The peer's interval cannot have started before begin, but may have started slightly later; the
  // extra 100 ms covers that gap.
  std::this_thread::sleep_until(begin + limits.requestLogEvery + 100ms);
  printers("127.0.0.2", 1);
  // One request in the new interval is logged again, which takes the 9 lines to 10 and brings out
  // the summary of those left out.
  ASSERT_TRUE(eventually([&] { return listed() == 10; })) << log.text();
  const auto lines = log.lines();
  const auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("were not logged") != std::string::npos;
  });
  ASSERT_NE(summary, lines.end()) << log.text();
  // 10 sent less 3 logged gives the 7. ends_with allows for whatever the logger puts in front of
  // the message.
  EXPECT_TRUE(summary->ends_with("http: 7 requests from 127.0.0.2 were not logged (at most 3 per 3s from one address)"))
      << *summary;
  // Must be fatal: the next line dereferences the entry after the summary, which does not exist if
  // the summary came last.
  ASSERT_NE(summary + 1, lines.end());
  EXPECT_NE((summary + 1)->find("[printers] listing"), std::string::npos) << "before the request it precedes";
}

TEST_F(TLSServer, CertificateProblemsAreReturnedAtOnce) {
  testsupport::TempDir otherDir;
  auto other = tls::EnsureLocalhostCert(otherDir.path(), {"127.0.0.1"}, false);
  ASSERT_TRUE(other.ok()) << other.error().text();
  ASSERT_FALSE(base::writeFile(dir.file("garbage.pem"), "not a certificate\n", 0644));
  // Needs the openssl program on the PATH. The RSA key serves the case where the key's type, not
  // just its value, differs from the certificate's.
  const auto rsa = base::runCommand("openssl", {"genpkey", "-algorithm", "RSA", "-out", dir.file("rsa.pem")});
  ASSERT_FALSE(rsa.error) << rsa.output;

  const struct {
    const char* name;
    std::string certFile;
    std::string keyFile;
    // Only the start is compared, as the rest of some messages is the library's or the system's
    // own wording.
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
    // A port picked in advance, not 0, so that the same number can be tried again at the end of
    // the case to see whether it was left free.
    const int port = testsupport::freePort();
    const tls::CertPaths files{c.certFile, c.keyFile, ""};
    {
      // ListenAndServeTLS itself: it returns at once when loading fails.
      Server server = NewServer(configFor(port));
      // Loading comes before listen(), so a bad file returns here without a socket being opened.
      // Had loading succeeded, this call would block in Serve and the test would hang.
      const base::Error err = server.ListenAndServeTLS(c.certFile, c.keyFile);
      EXPECT_EQ(err.text().substr(0, c.error.size()), c.error) << err.text();
    }
    // The same files through the path the other tests use, which must report the same error rather
    // than a running server.
    auto started = TestServer::start(configFor(port), &files);
    ASSERT_FALSE(started.ok()) << "serving";
    EXPECT_EQ(started.error().text().substr(0, c.error.size()), c.error) << started.error().text();
    // The listener is closed again: the port is free for the next server.
    EXPECT_TRUE(mustStart(configFor(port)));
  }
}

TEST(ListenErrors, AreReturnedAtOnceWithTheSystemsReason) {
  // Stays alive for the whole test: it holds the port for the two "in use" cases and is checked at
  // the end for having survived them.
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
    // The certificate is valid, so over TLS loading succeeds and the error that comes back is the
    // listener's.
    const base::Error err = c.tls ? server.ListenAndServeTLS(certs->certFile, certs->keyFile) : server.ListenAndServe();
    EXPECT_EQ(err.text(), c.error);
  }
  EXPECT_FALSE(first->stoppedWith().has_value()) << "the first server must keep serving";
  HttpClient client(port);
  auto res = client.request("GET", "/health");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, kHealthBody);
}

// listenAddress trims the host first: " localhost " becomes a name to resolve, and the two blanks
// become empty and so 127.0.0.1.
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
  // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9. A
  // shorter line leaves the default status instead of making substr or stoi throw.
  if (line.size() > 12) res.status = std::stoi(line.substr(9, 3));
  // getline splits at the newline and keeps the carriage return, so the empty line that ends the
  // headers reads as a lone "\r".
  while (std::getline(in, line) && line != "\r") {
    // Splits at the first colon, so a value may contain colons of its own; lines without one are
    // skipped.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Also removes the carriage return left at the end. The explicit std::string copies the
    // trimmed view before value, which it points into, is overwritten.
    value = std::string(base::trimSpace(value));
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  // Everything after the first blank line counts as body, whatever Content-Length says, so this
  // suits a single answer read until the connection closed.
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
  // Opens a new connection, so it shows that the server still accepts clients, not merely that an
  // old connection survived.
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
    // Exactly 1024 bytes, the limit itself. The 405 is the route's answer to a POST, which proves
    // that the body passed the limit and reached the handler.
    auto res = client.request("POST", "/health", {}, std::string(1024, 'x'));
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 405);
  }
  {
    SCOPED_TRACE("declared length over the limit");
    HttpClient client(port);
    // 4096 bytes exceed the 1024 allowed, so Server::refuse answers in the JSON envelope, before
    // any route sees the request.
    auto res = client.request("POST", "/print", {{"Content-Type", "application/json"}}, std::string(4096, 'x'));
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, "{\"code\":0,\"data\":{\"error\":\"request_too_large\"},\"message\":\"request body too large (limit 1 KiB)\"}\n");
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    expectCORS(*res);
    EXPECT_FALSE(res->keepAlive);
    // Beyond the header that announces it, the server must really close; no error from waitClosed
    // means it did.
    EXPECT_FALSE(client.waitClosed());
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
    // The pattern runs through all 256 byte values before repeating, and job number shifts it by
    // one: byte 20 is 260, stored as 4, in the first job and 261, stored as 5, in the second.
    // Bytes left over from the first job would therefore show up in the second.
    for (std::size_t i = 0; i < size; ++i) job[i] = static_cast<char>(i * 13 + jobs.size());
    const std::string body = "{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(printer->port()) +
                             ",\"data_base64\":\"" + testsupport::base64Encode(job) + "\"}";
    // All requests go out as one block, so Content-Length alone tells the server where a job ends
    // and the next request starts.
    bytes += "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    jobs.push_back(std::move(job));
  }
  // Asks the server to close after this answer, which is what ends rawExchange. It also shows that
  // the bytes after the second job were still read as a request.
  bytes += "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  auto answer = rawExchange(port, bytes);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // A job's answer begins so; its id follows.
  const std::string printed = "{\"code\":1,\"data\":{\"confirmed\":true,\"job_id\":\"";
  // Position in the combined answers. Each round moves on to the next status line, then past its
  // blank line to the body, so the answers must come in the order of the requests.
  std::size_t at = 0;
  for (const std::string& expected : {printed, printed, kHealthBody}) {
    at = answer->find("HTTP/1.1 200 OK\r\n", at);
    ASSERT_NE(at, std::string::npos) << *answer;
    at = answer->find("\r\n\r\n", at) + 4;
    // Compares the beginning only, since a job's answer continues with an id that is not known in
    // advance.
    EXPECT_EQ(answer->substr(at, expected.size()), expected);
  }
  ASSERT_TRUE(printer->awaitConnections(2, kPatience));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_TRUE(printer->awaitBytes(i, jobs[i].size(), kPatience));
    // EXPECT_TRUE on a comparison, not EXPECT_EQ, so a mismatch does not print hundreds of
    // kilobytes.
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
    // In the first case Access-Control-Request-Headers stands before the oversized header, so it
    // has been read by the time the limit is hit and is echoed. The malformed line asks for
    // nothing and gets the default.
    std::string allowHeaders = "Content-Type";  // what the header read so far asked for
  } cases[] = {
      {"header over the limit",
       "GET /health HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Headers: x-shop\r\nX-Big: " +
           std::string(2048, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large", "x-shop"},
      {"malformed request line", "GET /health HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rawExchange(port, c.request);  // returns once the server closed
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->substr(0, c.statusLine.size()), c.statusLine) << *answer;
    const auto res = parseAnswer(*answer);
    expectCORS(res, c.allowHeaders);
    // Neither 431 nor 400 has an envelope in Server::refuse, so the body is plainError's status
    // number and reason, with no newline.
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Connection"), "close");
  }
  EXPECT_TRUE(stillServing());
}

TEST_F(LimitedServer, BodiesOverTheMemoryBudgetGet503AndOthersGoOn) {
  // 4 KiB of memory at four bytes per body byte: 1 KiB of body at once.
  serve({.bodyBudget = 4096, .bodyLoopbackReserve = 0, .bodyOverhead = 4});
  {
    SCOPED_TRACE("within the budget the route answers");
    HttpClient client(port);
    // 1024 bytes at 4 each take exactly the 4096 of the budget, so the largest body that fits is
    // still served.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 1025 bytes would need 4100, over the 4096. No body is sent at all, so the refusal must come
    // from the declared length alone.
    auto answer = rawExchange(port, c.request);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    const auto res = parseAnswer(*answer);
    EXPECT_EQ(res.status, 503) << *answer;
    EXPECT_EQ(res.body, "{\"code\":0,\"data\":{\"error\":\"agent_busy\"},\"message\":\"agent busy, retry shortly\"}\n");
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.header("Retry-After"), "5");
    // A page of another origin may read Retry-After only when it is exposed.
    EXPECT_EQ(res.header("Access-Control-Expose-Headers"), "Retry-After");
    EXPECT_EQ(res.header("Connection"), "close");
    expectCORS(res);
  }
  // Every refused body gave its share back.
  EXPECT_TRUE(stillServing());
  // This body needs the entire budget again, so it would get a 503 if the refused request, or the
  // first one, still held any of it.
  HttpClient client(port);
  auto res = client.request("POST", "/health", {}, std::string(1024, 'x'));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 405);
}

}  // namespace
}  // namespace printagent::app
