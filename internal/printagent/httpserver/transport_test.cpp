// The transport on real loopback sockets behind the echo handler: what it
// refuses and with which status, its deadlines, its slots, pipelining,
// sniffing plain HTTP on the TLS port, and its handshake log lines.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "printagent/httpserver/echo_server_test.h"
#include "tests/support/eventually.h"
#include "tests/support/https_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace printagent::httpserver {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::HttpClient;
using testsupport::LogCapture;
using testsupport::rawExchange;

constexpr auto kPatience = 60s;  // generous: the machine may be busy

bool echoes(int port) {
  HttpClient client(port);
  auto res = client.request("POST", "/", {}, "still here");
  return res.ok() && res->status == 200 && res->body == "still here";
}

std::string statusLine(int status) { return "HTTP/1.1 " + std::to_string(status) + " "; }

TEST(Transport, RequestsPastALimitAreRefusedWithTheirStatusThenClosed) {
  Limits limits;
  limits.headerBytes = 1024;
  limits.bodyBytes = 2048;
  limits.chunkLineBytes = 1024;
  // 4 KiB of memory at four bytes per body byte: 1 KiB of body at once.
  limits.bodyBudget = 4096;
  limits.bodyLoopbackReserve = 0;
  limits.bodyOverhead = 4;
  EchoServer server(limits);
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"body within the budget", post + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'x'), 200},
      {"declared length over the body limit", post + "Content-Length: 4096\r\n\r\n", 413},
      {"chunked body over the body limit", chunked + "c00\r\n" + std::string(3072, 'x') + "\r\n0\r\n\r\n", 413},
      {"declared length over the budget", post + "Content-Length: 1025\r\n\r\n", 503},
      {"chunks over the budget as they arrive",
       chunked + "200\r\n" + std::string(512, 'x') + "\r\n200\r\n" + std::string(512, 'x') + "\r\n1\r\nx\r\n", 503},
      {"header over its limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n", 431},
      {"trailer over the header limit", chunked + "1\r\nx\r\n0\r\nX-T: " + std::string(2048, 't') + "\r\n\r\n", 431},
      {"malformed request line", "GET / HTTP/9\r\n\r\n", 400},
      {"malformed header", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"chunk extension over its bound", chunked + "1;" + std::string(2048, 'e') + "\r\nx\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rawExchange(server.port(), c.request, /*endAfterSend=*/c.status == 200);
    ASSERT_TRUE(answer.ok()) << answer.error().text();  // returns once the server closed
    EXPECT_TRUE(answer->starts_with(statusLine(c.status))) << answer->substr(0, 200);
    if (c.status == 200) continue;
    EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
    // The budget frees up as answers are written: the client may come back.
    EXPECT_EQ(answer->find("Retry-After: 5\r\n") != std::string::npos, c.status == 503) << *answer;
  }
  // Every refused body gave its share back.
  EXPECT_TRUE(eventually([&] { return server.listener().activeConnections() == 0; }));
  EXPECT_TRUE(echoes(server.port()));
  HttpClient client(server.port());
  auto res = client.request("POST", "/", {}, std::string(1024, 'x'));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
}

TEST(Transport, HTTP10ClosesAfterItsAnswerUnlessItAsksForKeepAlive) {
  EchoServer server({});
  auto answer = rawExchange(server.port(), "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_TRUE(answer->starts_with("HTTP/1.0 200 OK\r\n")) << *answer;
}

// Large bodies are read straight into memory kept from earlier ones; the
// bytes after each belong to the next request and must stay there.
TEST(Transport, PipelinedLargeBodiesEachArriveWholeAndInOrder) {
  EchoServer server({});
  std::string bytes;
  std::vector<std::string> bodies;
  for (const std::size_t size : {600u << 10, 300u << 10, 5u}) {  // the second fits the first one's memory
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 13 + bodies.size());
    bytes += "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n" +
             (bodies.size() == 2 ? "Connection: close\r\n" : "") + "\r\n" + body;
    bodies.push_back(std::move(body));
  }
  auto answer = rawExchange(server.port(), bytes);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  std::size_t at = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    at = answer->find("HTTP/1.1 200 OK\r\n", at);
    ASSERT_NE(at, std::string::npos) << answer->size();
    at = answer->find("\r\n\r\n", at) + 4;
    EXPECT_TRUE(answer->compare(at, bodies[i].size(), bodies[i]) == 0) << "body " << i << " differs";
    at += bodies[i].size();
  }
  EXPECT_EQ(at, answer->size());
}

// A connection that goes quiet is closed by the limit of the phase it is in.
TEST(Transport, QuietConnectionsAreClosedByTheLimitOfTheirPhase) {
  const Limits limits{
      .handshake = 1s, .idle = 2s, .requestStall = 1s, .requestTotal = 3s, .answerStall = 1s, .answerTotal = 3s};
  EchoServer server(limits);
  const int port = server.port();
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
         const auto answer = rawExchange(p, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"a\"", false, slow);
         EXPECT_TRUE(answer.ok() && answer->empty());
       }},
      {"idle keep-alive connection", limits.idle,
       [&](int p) {
         HttpClient client(p, {.timeout = slow});
         auto res = client.request("GET", "/");
         EXPECT_TRUE(res.ok() && res->keepAlive);
         EXPECT_FALSE(client.waitClosed());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, c.run, port);
    EXPECT_TRUE(echoes(port)) << "a quiet connection must not hold up others";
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
    const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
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
  EXPECT_TRUE(echoes(port));
  EXPECT_TRUE(eventually([&] { return server.listener().activeConnections() == 0; }));
}

// A request header trickled a byte at a time loses its connection at the
// header limit, though bytes keep coming well within the stall limit.
TEST(Transport, AHeaderTrickledByteByByteIsDroppedAtTheHeaderLimit) {
  Limits limits;
  limits.headerTotal = 2s;
  EchoServer server(limits);
  const int slow = testsupport::connectFrom("127.0.0.2", server.port());
  ASSERT_GE(slow, 0);
  const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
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
  EXPECT_TRUE(eventually([&] { return server.listener().activeConnections() == 0; }));
}

TEST(Transport, ClientsOverTheConnectionCapWaitTheirTurn) {
  EchoServer server({.connections = 2, .loopbackReserve = 1});
  const int port = server.port();
  HttpClient first(port), second(port);
  ASSERT_TRUE(first.request("GET", "/").ok());
  ASSERT_TRUE(second.request("GET", "/").ok());

  auto third = std::async(std::launch::async, [port] {
    HttpClient client(port, {.timeout = std::chrono::duration_cast<std::chrono::seconds>(kPatience)});
    auto res = client.request("GET", "/");
    return res.ok() ? res->status : -1;
  });
  EXPECT_EQ(third.wait_for(2s), std::future_status::timeout) << "served although both slots are taken";
  first.close();
  ASSERT_EQ(third.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(third.get(), 200);
}

// A burst from this PC past the cap, each client slow to send its first
// request (a handshake and a page under load), beside a busy CPU: every
// client waits its turn and is answered; none takes another's slot midway.
TEST(Transport, ABurstFromThisPCPastTheCapIsServedWhole) {
  testsupport::TempDir dir;
  const SelfSignedCert cert(dir);
  std::atomic<bool> done{false};
  std::thread hog([&] {
    while (!done) {
    }
  });
  constexpr int kClients = 12;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    EchoServer server({.connections = 4, .loopbackReserve = 1, .headerGrace = 250ms}, tls ? &cert : nullptr);
    std::vector<std::string> outcome(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        HttpClient client(server.port(), {.caFile = tls ? cert.certFile : "",
                                          .timeout = std::chrono::duration_cast<std::chrono::seconds>(kPatience)});
        if (auto err = client.connect()) return void(outcome[i] = err.text());
        // Twice the grace: a connection counted from its admission is stale by now.
        std::this_thread::sleep_for(500ms);
        for (int r = 0; r < 2; ++r) {
          auto res = client.request("POST", "/", {}, "burst");
          outcome[i] += (r ? " " : "") + (res.ok() ? std::to_string(res->status) : res.error().text());
        }
      });
    }
    for (auto& c : clients) c.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(outcome[i], "200 200") << "client " << i;
  }
  done = true;
  hog.join();
}

class TLSPort : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  SelfSignedCert cert{dir};
};

// What arrives on the TLS port first is read as a request line: any method
// token and a space is plain HTTP, told so in a bare 400; anything else is a
// failed handshake, logged.
TEST_F(TLSPort, PlainHTTPGetsABare400AndAnythingElseIsAFailedHandshake) {
  EchoServer server({}, &cert);
  LogCapture log;
  const std::string told = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  const std::string notTLS = "tls: first record does not look like a TLS handshake";
  const struct {
    std::string bytes;
    bool http;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"HEAD / HTTP/1.1\r\n\r\n", true},
      {"POST /print HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", true},
      {"PUT /print HTTP/1.0\r\n\r\n", true},
      {"OPTIONS /print HTTP/1.1\r\nOrigin: http://pos.example\r\n\r\n", true},
      {"DELETE /jobs HTTP/1.1\r\n\r\n", true},
      {"PATCH /x HTTP/1.1\r\n\r\n", true},
      {"M-SEARCH * HTTP/1.1\r\n\r\n", true},
      {"\x01\x02\x03\x04\x05\x06", false},
      {" GET / HTTP/1.1\r\n\r\n", false},
      {"GE\tT / HTTP/1.1\r\n\r\n", false},
      {"GET", false},  // too short to tell, and the client left
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    // rawExchange returns only once the server has closed the connection.
    auto answer = rawExchange(server.port(), c.bytes, /*endAfterSend=*/!c.http);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(*answer, c.http ? told : "");
    if (!c.http) ++lines;
    ASSERT_TRUE(eventually([&] { return server.listener().activeConnections() == 0; }));
    const auto seen = log.waitLines(lines, 10s);
    ASSERT_EQ(seen.size(), lines) << ::testing::PrintToString(seen);
    if (!c.http) {
      EXPECT_TRUE(seen.back().ends_with(": " + notTLS)) << seen.back();
    }
  }
}

TEST_F(TLSPort, EachAbortedHandshakeLogsOneLineAndServingGoesOn) {
  // A certificate of its own that the server's does not chain to.
  const SelfSignedCert other(dir, "other");
  EchoServer server({}, &cert);
  const int port = server.port();
  LogCapture log;

  HttpClient untrusting(port, {.caFile = other.certFile});
  EXPECT_TRUE(untrusting.connect()) << "the handshake must fail";
  log.waitLines(1);

  // A client that connects and leaves without a word.
  auto silent = rawExchange(port, "", /*endAfterSend=*/true);
  EXPECT_TRUE(silent.ok()) << silent.error().text();
  log.waitLines(2);

  HttpClient trusting(port, {.caFile = cert.certFile});
  auto res = trusting.request("POST", "/", {}, "hello");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "hello");
  trusting.close();

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from 127\.0\.0\.1:\d+: (.+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_NE(m[1].str().find("unknown ca"), std::string::npos) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[1].str(), "EOF");
}

// A flood of failed handshakes from the LAN must not fill the disk: a LAN
// peer's first failure is logged, then one line per interval with the count
// left out.
TEST_F(TLSPort, HandshakeFailuresAreLoggedOncePerPeerAndInterval) {
  Limits limits;
  limits.handshakeLogEvery = 3s;
  EchoServer server(limits, &cert);
  const int port = server.port();
  LogCapture log;
  // Connects and leaves at once: the handshake fails with EOF. One after the
  // other, so the per-address cap never closes one unanswered.
  const auto leave = [&](const std::string& from, int times) {
    for (int i = 0; i < times; ++i) {
      const int fd = testsupport::connectFrom(from, port);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_TRUE(eventually([&] { return server.listener().activeConnections() == 0; }));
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
      ASSERT_TRUE(eventually([&] { return server.listener().activeConnections() == 0; }));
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

TEST_F(TLSPort, ARenewedCertificateServesNewConnections) {
  EchoServer server({}, &cert);
  HttpClient before(server.port(), {.caFile = cert.certFile});
  ASSERT_TRUE(before.request("GET", "/").ok());

  const SelfSignedCert renewed(dir, "renewed");
  auto context = loadServerTLS(renewed.certFile, renewed.keyFile);
  ASSERT_TRUE(context.ok()) << context.error().text();
  server.tls().set(*context);

  HttpClient after(server.port(), {.caFile = renewed.certFile});
  auto res = after.request("GET", "/");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // The connection made before keeps going with the certificate it began with.
  res = before.request("GET", "/");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace printagent::httpserver
