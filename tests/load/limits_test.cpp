// What an unfriendly device on the shop's Wi-Fi can do to the agent, and
// what it must not achieve: 127.0.0.2..127.0.0.17 stand in for LAN peers,
// 127.0.0.1 for the PC itself, whose /health must keep answering at once.
// The server runs in this process with shrunken limits.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "printagent/base/asio.h"
#include "printagent/certificate_source.h"
#include "printagent/tls/served_cert.h"
#include "printagent/tls/tls.h"
#include "tests/load/failures.h"
#include "tests/support/base64.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_printer.h"
#include "tests/support/flood.h"
#include "tests/support/https_client.h"
#include "tests/support/network_namespace.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using namespace std::chrono_literals;
using namespace printagent;  // net, ssl, beast, http, tcp
using Clock = std::chrono::steady_clock;
using testsupport::eventually;
using testsupport::HttpClient;

constexpr int kLANPeers = 16;  // 127.0.0.2 .. 127.0.0.17

std::string lanPeer(int i) { return "127.0.0." + std::to_string(2 + i % kLANPeers); }

// MARVEK_LOAD_DIVISOR=N runs 1/N of the sizes: the sanitizer suites set it.
std::size_t scaled(std::size_t size) {
  const char* text = std::getenv("MARVEK_LOAD_DIVISOR");
  const int n = text ? std::atoi(text) : 1;
  return n > 1 ? size / static_cast<std::size_t>(n) : size;
}

// Starts the peak (VmHWM) afresh from what is resident now, so a test
// measures its own peak whatever ran before it in this process.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// A TLS client connection from a given loopback address, for hand-made
// traffic. A small receive buffer makes a client that never reads fill the
// server's side quickly.
class TlsPeer {
 public:
  // From an IPv6 address it connects to `to6` (in a namespace of the test's own).
  TlsPeer(const std::string& from, int port, const std::string& caFile, int receiveBuffer = 0,
          const std::string& to6 = "::1")
      : ctx_(ssl::context::tls_client), stream_(ioc_, ctx_) {
    ctx_.load_verify_file(caFile);
    const net::ip::address source = net::ip::make_address(from);
    tcp::socket& socket = stream_.next_layer();
    socket.open(source.is_v6() ? tcp::v6() : tcp::v4());
    if (receiveBuffer) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    socket.bind({source, 0});
    socket.connect({net::ip::make_address(source.is_v6() ? to6 : "127.0.0.1"), static_cast<unsigned short>(port)});
    stream_.handshake(ssl::stream_base::client);
  }

  void write(std::string_view bytes, beast::error_code& ec) { net::write(stream_, net::buffer(bytes), ec); }

  http::response<http::string_body> read(beast::error_code& ec) {
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream_, buffer, res, ec);
    return res;
  }

  ssl::stream<tcp::socket>& stream() { return stream_; }

 private:
  net::io_context ioc_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
};

// The served certificate held in memory, as the agent holds it, so /setup
// does not read and parse the certificate files on every request.
class HeldCertificates : public CertificateSource {
 public:
  explicit HeldCertificates(tls::ServedCertificate served)
      : served_(std::make_shared<const tls::ServedCertificate>(std::move(served))) {}
  std::shared_ptr<const tls::ServedCertificate> current() const override { return served_; }
  void checkSoon() override {}

 private:
  std::shared_ptr<const tls::ServedCertificate> served_;
};

class AgentLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto paths = tls::EnsureLocalhostCert(dir.path(), {"127.0.0.1"}, false);
    ASSERT_TRUE(paths.ok()) << paths.error().text();
    certs = *paths;
  }

  void start(const httpserver::Limits& limits, const std::string& bindHost = "127.0.0.1", bool tls = true) {
    auto served = tls::describeServedCertificate(certs.certFile, certs.caFile);
    ASSERT_TRUE(served.ok()) << served.error().text();
    auto started = testsupport::TestServer::start(
        {.BindHost = bindHost, .CertDir = dir.path(), .Version = "1.0.0", .Platform = "linux/amd64",
         .Limits = limits, .Certificates = std::make_shared<HeldCertificates>(std::move(*served))},
        tls ? &certs : nullptr);
    ASSERT_TRUE(started.ok()) << started.error().text();
    server = std::move(*started);
  }

  // The PC's own /print of a raster-sized job (1 MiB) to a test printer.
  ::testing::AssertionResult printFromThisPC(testsupport::FakePrinter& printer) {
    const std::string job(1 << 20, '\x1d');
    const std::string body = "{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(printer.port()) +
                             ",\"data_base64\":\"" + testsupport::base64Encode(job) + "\"}";
    HttpClient client(server->port(), {.caFile = certs.caFile, .timeout = 30s});
    auto res = client.request("POST", "/print", {{"Content-Type", "application/json"}}, body);
    if (!res.ok()) return ::testing::AssertionFailure() << res.error().text();
    if (res->status != 200) return ::testing::AssertionFailure() << "status " << res->status << ": " << res->body;
    const auto printed = printer.awaitJob(printer.connectionCount() - 1, 10s);
    if (!printed || *printed != job) return ::testing::AssertionFailure() << "the printer did not get the job";
    return ::testing::AssertionSuccess();
  }

  // The PC's own /health, on a new connection each time as the installer's
  // health wait makes it.
  ::testing::AssertionResult healthFromThisPC(Clock::duration within) { return healthFrom("", within); }

  // A tablet's /health, from a LAN address of its own.
  ::testing::AssertionResult healthFromTablet(const std::string& from, Clock::duration within) {
    return healthFrom(from, within);
  }

  // /health from the source address (blank: the system's choice, this PC).
  ::testing::AssertionResult healthFrom(const std::string& from, Clock::duration within) {
    const auto begin = Clock::now();
    HttpClient client(server->port(), {.caFile = certs.caFile, .timeout = 10s, .sourceAddress = from});
    auto res = client.request("GET", "/health");
    const auto took = Clock::now() - begin;
    if (!res.ok()) return ::testing::AssertionFailure() << res.error().text();
    if (res->status != 200) return ::testing::AssertionFailure() << "status " << res->status;
    if (took > within * testsupport::kSlowdown) {
      return ::testing::AssertionFailure()
             << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    return ::testing::AssertionSuccess();
  }

  testsupport::TempDir dir;
  tls::CertPaths certs;
  std::unique_ptr<testsupport::TestServer> server;
};

// Shrunken so the attacks fill them in a moment: 16 peers at 4 connections
// each want the whole cap, of which LAN peers may hold 56.
const httpserver::Limits kSmall{
    .handshake = 2s,
    .idle = 4s,
    .requestStall = 2s,
    .requestTotal = 20s,
    .answerStall = 2s,
    .answerTotal = 10s,
    .connections = 64,
    .loopbackReserve = 8,
    .perAddress = 4,
};

// The attack table opens 56 TLS connections one after another; on a busy
// machine (or a sanitizer build) that takes seconds, so the stall limits
// must outlast the opening, or the first ones are gone before the last come.
httpserver::Limits attackLimits() {
  httpserver::Limits limits = kSmall;
  limits.handshake = 2s * testsupport::kSlowdown;
  limits.requestStall = 8s * testsupport::kSlowdown;
  limits.answerStall = 8s * testsupport::kSlowdown;
  limits.answerTotal = 30s * testsupport::kSlowdown;
  return limits;
}

// Connections an attack opened; they close when it goes.
struct Attack {
  std::vector<int> sockets;
  std::vector<std::unique_ptr<TlsPeer>> peers;
  ~Attack() {
    for (const int fd : sockets) ::close(fd);
  }
};

TEST_F(AgentLimits, WhileLANPeersAttackThisPCsHealthAnswersAtOnce) {
  const httpserver::Limits limits = attackLimits();
  start(limits);
  const int lanShare = limits.connections - limits.loopbackReserve;
  const std::string halfRequest = "POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"conn";
  // Uploads that declare their size and then stall: each holds its body's
  // share of the budget until the receive limit drops it.
  const auto stalledUpload = [&](std::size_t bytes) {
    return "POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n{\"conn";
  };
  const std::size_t largest = limits.bodyBytes * limits.bodyOverhead;
  const std::size_t usual = std::size_t{8} << 20;  // a large raster job
  auto printer = testsupport::FakePrinter::recording();
  // Pipelined requests for the setup page (about 8 KB each) that are never read.
  std::string pipelined;
  for (int i = 0; i < 400; ++i) pipelined += "GET /setup HTTP/1.1\r\nHost: x\r\n\r\n";

  const struct {
    const char* name;
    int peers;        // LAN addresses the connections come from
    int connections;  // tried
    int held;         // admitted: what the limits let through
    std::function<void(Attack&, const std::string& from, int port)> open;
    Clock::duration droppedWithin;  // the limit that ends the attack's connections
    bool refusedLinger = false;  // refused ones are answered and linger a moment before they close
  } cases[] = {
      {"silent connections from one address", 1, 3 * limits.perAddress, limits.perAddress,
       [](Attack& a, const std::string& from, int port) { a.sockets.push_back(testsupport::connectFrom(from, port)); },
       limits.handshake},
      {"silent flood up to the global cap from 16 addresses", kLANPeers, limits.connections + kLANPeers, lanShare,
       [](Attack& a, const std::string& from, int port) { a.sockets.push_back(testsupport::connectFrom(from, port)); },
       limits.handshake},
      {"stalled uploads from 16 addresses", kLANPeers, limits.connections, lanShare,
       [&](Attack& a, const std::string& from, int port) {
         auto peer = std::make_unique<TlsPeer>(from, port, certs.caFile);
         beast::error_code ec;
         peer->write(halfRequest, ec);
         ASSERT_FALSE(ec) << ec.message();
         a.peers.push_back(std::move(peer));
       },
       limits.requestStall},
      {"pipelined answers never read, from 16 addresses", kLANPeers, limits.connections, lanShare,
       [&](Attack& a, const std::string& from, int port) {
         auto peer = std::make_unique<TlsPeer>(from, port, certs.caFile, /*receiveBuffer=*/4096);
         beast::error_code ec;
         peer->write(pipelined, ec);
         ASSERT_FALSE(ec) << ec.message();
         a.peers.push_back(std::move(peer));
       },
       limits.answerStall},
      {"uploads of the largest size from one address, holding the body budget", 1, limits.perAddress,
       static_cast<int>(limits.bodyPeerShare / largest),
       [&](Attack& a, const std::string& from, int port) {
         auto peer = std::make_unique<TlsPeer>(from, port, certs.caFile);
         beast::error_code ec;
         peer->write(stalledUpload(limits.bodyBytes), ec);
         a.peers.push_back(std::move(peer));
       },
       limits.requestStall, true},
      {"uploads from 16 addresses filling the LAN part of the body budget", kLANPeers, kLANPeers,
       static_cast<int>((limits.bodyBudget - limits.bodyLoopbackReserve) / (usual * limits.bodyOverhead)),
       [&](Attack& a, const std::string& from, int port) {
         auto peer = std::make_unique<TlsPeer>(from, port, certs.caFile);
         beast::error_code ec;
         peer->write(stalledUpload(usual), ec);
         a.peers.push_back(std::move(peer));
       },
       limits.requestStall, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([&] { return server->activeConnections() == 0; }));
    {
      Attack attack;
      // Over its share a peer is closed at once; its handshake then fails.
      for (int i = 0; i < c.connections; ++i) {
        try {
          c.open(attack, lanPeer(i % c.peers), server->port());
        } catch (const std::exception&) {
        }
      }
      if (c.refusedLinger) {
        ASSERT_TRUE(eventually([&] { return server->activeConnections() == c.held; }, 10s))
            << server->activeConnections() << " of " << c.held;
      } else {
        ASSERT_TRUE(eventually([&] { return server->activeConnections() >= c.held; }, 10s))
            << server->activeConnections() << " of " << c.held;
        EXPECT_EQ(server->activeConnections(), c.held);
      }
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(healthFromThisPC(1s));
      EXPECT_TRUE(printFromThisPC(*printer));
      // The limit frees every slot again, while the attacker still holds its end.
      const auto begin = Clock::now();
      EXPECT_TRUE(eventually([&] { return server->activeConnections() == 0; }, c.droppedWithin + 10s));
      EXPECT_LT(Clock::now() - begin, c.droppedWithin + 3s * testsupport::kSlowdown);
    }
  }
  EXPECT_TRUE(healthFromThisPC(1s));
}

// Slow clients that trickle their request headers, one line a second over
// as many connections as they get, from 16 LAN addresses and from this PC
// itself (another local user). While they hold every slot they can, this
// PC's /health and a new tablet's are answered within a second: a newcomer
// takes the slot of the busiest address's oldest connection still in its
// header. The header limit then ends every trickling connection.
TEST_F(AgentLimits, TrickledHeadersKeepNeitherThisPCNorANewTabletOut) {
  httpserver::Limits limits = attackLimits();
  limits.headerTotal = 12s * testsupport::kSlowdown;  // long enough to check while they hold
  limits.headerGrace = 1s;
  start(limits);
  const int lanShare = limits.connections - limits.loopbackReserve;
  const struct {
    const char* name;
    std::vector<std::string> from;  // round robin
    int connections;
    int held;
  } cases[] = {
      {"from 16 LAN addresses", [] {
         std::vector<std::string> all;
         for (int i = 0; i < kLANPeers; ++i) all.push_back(lanPeer(i));
         return all;
       }(), kLANPeers * limits.perAddress, lanShare},
      {"from this PC", {"127.0.0.1"}, limits.connections + 8, limits.connections},
  };
  int tablet = 40;  // 127.0.0.40 and on: addresses no attacker uses
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([&] { return server->activeConnections() == 0; }));
    Attack attack;
    for (int i = 0; i < c.connections; ++i) {
      try {
        auto peer = std::make_unique<TlsPeer>(c.from[i % c.from.size()], server->port(), certs.caFile);
        beast::error_code ec;
        peer->write("GET /setup HTTP/1.1\r\nHost: x\r\n", ec);
        attack.peers.push_back(std::move(peer));
      } catch (const std::exception&) {  // over its share: closed at once
      }
    }
    ASSERT_TRUE(eventually([&] { return server->activeConnections() >= c.held; }, 10s))
        << server->activeConnections() << " of " << c.held;
    // Their slots may be taken once they have been in their headers a moment.
    std::this_thread::sleep_for(limits.headerGrace);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (!stop) {
        for (auto& peer : attack.peers) {
          beast::error_code ignored;
          peer->write("X-Slow: 1\r\n", ignored);
        }
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    const auto begin = Clock::now();
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(healthFromThisPC(1s));
      EXPECT_TRUE(healthFromTablet("127.0.0." + std::to_string(tablet++), 1s));
    }
    EXPECT_LT(Clock::now() - begin, limits.headerTotal) << "checked while the attack held its slots";
    // Still trickling, each connection ends at the header limit.
    EXPECT_TRUE(eventually([&] { return server->activeConnections() == 0; }, limits.headerTotal + 10s));
    EXPECT_LT(Clock::now() - begin, limits.headerTotal + 5s * testsupport::kSlowdown);
    stop = true;
    trickle.join();
  }
  EXPECT_TRUE(healthFromThisPC(1s));
}

// One device may take any number of IPv6 addresses within its /64: the
// per-address cap and the budget share count the /64. The agent listens on
// all addresses of a network namespace of the test's own; five addresses of
// one /64 play the device.
TEST_F(AgentLimits, WhileOneIPv6DeviceAttacksFromManyAddressesThisPCStillPrints) {
  if (const std::string why = testsupport::NetworkNamespace::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NetworkNamespace ns;
  if (auto out = ns.create(); out.error) GTEST_SKIP() << "cannot create a network namespace: " << out.output;
  if (auto out = ns.addLink("lan0"); out.error) GTEST_SKIP() << "cannot create a virtual interface: " << out.output;
  const std::string agentAddress = "fd00:77::1";
  std::vector<std::string> device;
  for (int i = 1; i <= 5; ++i) device.push_back("fd00:77::a:" + std::to_string(i));
  std::vector<std::vector<std::string>> setup = {{"link", "set", "lo", "up"}, {"link", "set", "lan0", "up"}};
  for (const std::string& a : device) setup.push_back({"address", "add", a + "/64", "dev", "lan0", "nodad"});
  setup.push_back({"address", "add", agentAddress + "/64", "dev", "lan0", "nodad"});
  for (const auto& args : setup) {
    auto out = ns.ip(args);
    ASSERT_FALSE(out.error) << args[0] << " " << args.back() << ": " << out.output;
  }
  testsupport::NetworkNamespace::Inside inside(ns);
  ASSERT_EQ(inside.failure(), "");

  const httpserver::Limits limits = attackLimits();
  start(limits, "[::]");  // this PC's clients come as ::ffff:127.0.0.1
  auto printer = testsupport::FakePrinter::recording();
  const std::size_t largest = limits.bodyBytes * limits.bodyOverhead;
  const struct {
    const char* name;
    int held;
    std::function<void(Attack&, const std::string& from)> open;
  } cases[] = {
      {"silent connections from five addresses of one /64", limits.perAddress,
       [&](Attack& a, const std::string& from) {
         a.sockets.push_back(testsupport::connectFrom(from, server->port(), agentAddress));
       }},
      {"uploads of the largest size from five addresses of one /64",
       static_cast<int>(limits.bodyPeerShare / largest),
       [&](Attack& a, const std::string& from) {
         auto peer = std::make_unique<TlsPeer>(from, server->port(), certs.caFile, 0, agentAddress);
         beast::error_code ec;
         peer->write("POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limits.bodyBytes) +
                         "\r\n\r\n{",
                     ec);
         a.peers.push_back(std::move(peer));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([&] { return server->activeConnections() == 0; }));
    Attack attack;
    for (int i = 0; i < 4 * limits.perAddress; ++i) {
      try {
        c.open(attack, device[i % device.size()]);
      } catch (const std::exception&) {  // closed at once, over the share
      }
    }
    ASSERT_TRUE(eventually([&] { return server->activeConnections() == c.held; }, 10s))
        << server->activeConnections() << " of " << c.held;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(healthFromThisPC(1s));
    EXPECT_TRUE(printFromThisPC(*printer));
  }
}

// Two bodies of 30 MiB whose address is 30 MiB of bytes that are not UTF-8:
// each is refused with a short text, and what they cost together stays
// within the budget that admitted them.
TEST_F(AgentLimits, TwoHostileBodiesStayWithinTheBudget) {
  start({});
  const std::size_t bodyBytes = std::size_t{30} << 20;
  const std::string head = "{\"data_base64\":\"QQ==\",\"address\":\"";
  const std::string body = head + std::string(bodyBytes - head.size() - 2, '\x80') + "\"}";
  const std::string request = "POST /print HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n";
  resetPeak();
  const long idleKiB = statusKiB("VmRSS:");
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  loadtest::Failures other;
  std::atomic<std::size_t> longestAnswer{0};
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      try {
        TlsPeer peer("127.0.0.1", server->port(), certs.caFile);
        beast::error_code ec;
        peer.write(request, ec);
        if (!ec) peer.write(body, ec);
        const auto res = peer.read(ec);
        if (!ec && res.result_int() == 400 && res.body().find("invalid address") != std::string::npos) {
          ++refused;
        } else {
          other.add(ec ? ec.message() : std::to_string(res.result_int()) + ": " + res.body().substr(0, 200));
        }
        longestAnswer = std::max(longestAnswer.load(), res.body().size());
      } catch (const std::exception& e) {
        other.add(e.what());
      }
    });
  }
  for (auto& t : clients) t.join();
  const long peakKiB = statusKiB("VmHWM:");
  const httpserver::Limits limits;
  std::printf("two hostile 30 MiB bodies: resident idle %ld KiB, peak %ld KiB (+%ld KiB), longest answer %zu bytes\n",
              idleKiB, peakKiB, peakKiB - idleKiB, longestAnswer.load());
  EXPECT_EQ(refused.load(), 2) << other;
  EXPECT_LT(longestAnswer.load(), 1024u);
  EXPECT_LT(peakKiB - idleKiB, static_cast<long>(limits.bodyBudget >> 10) * testsupport::kResidentFactor +
                                   static_cast<long>(testsupport::kQuarantineBytes >> 10));
  EXPECT_TRUE(healthFromThisPC(1s));
}

// Chunked framing that never ends, from every LAN peer at once: each
// connection is answered within its bound, and the agent's memory never
// grows with what they send.
TEST_F(AgentLimits, EndlessChunkFramingFromEveryPeerStaysWithinTheReadBuffers) {
  const httpserver::Limits limits = attackLimits();
  start(limits, "127.0.0.1", /*tls=*/false);
  resetPeak();
  const long idleKiB = statusKiB("VmRSS:");
  const std::string head = "POST /print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string start;
    std::string piece;
    const char* status;
  } kinds[] = {
      {head + "1;a=b", ";a=b", "HTTP/1.1 400 "},
      {head + "1\r\nx\r\n0\r\nX-Trailer: ", "a", "HTTP/1.1 431 "},
  };
  std::atomic<int> answered{0}, closed{0};
  loadtest::Failures wrong;
  std::atomic<std::size_t> sent{0};
  std::vector<std::thread> clients;
  const int connections = limits.connections - limits.loopbackReserve;  // all LAN peers may hold
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&, i] {
      const auto& kind = kinds[i % 2];
      const auto result =
          testsupport::flood(server->port(), kind.start, kind.piece, std::size_t{64} << 20, 60s * testsupport::kSlowdown,
                             lanPeer(i));
      if (result.answer.starts_with(kind.status) &&
          result.answer.find("Access-Control-Allow-Origin: *") != std::string::npos) {
        ++answered;
      } else {
        wrong.add(lanPeer(i) + " got \"" + result.answer.substr(0, 200) + "\"");
      }
      closed += result.closed;
      sent += result.sent;
    });
  }
  for (auto& t : clients) t.join();
  const long peakKiB = statusKiB("VmHWM:");
  std::printf("%d connections sent %zu bytes of framing; resident idle %ld KiB, peak %ld KiB (+%ld KiB)\n",
              connections, sent.load(), idleKiB, peakKiB, peakKiB - idleKiB);
  EXPECT_EQ(answered.load(), connections) << wrong;
  EXPECT_EQ(closed.load(), connections);
  // A thread, a read buffer of headerBytes and a parser per connection; the
  // test's own reader and writer per connection cost only under TSan.
  EXPECT_LT(peakKiB - idleKiB, (connections * 256L) * testsupport::kResidentFactor +
                                   connections * 3L * testsupport::kThreadResidentKiB +
                                   static_cast<long>(testsupport::kQuarantineBytes >> 10));
  EXPECT_TRUE(eventually([&] { return server->activeConnections() == 0; }));
}

TEST_F(AgentLimits, APeerThatNeverReadsIsDroppedWithinTheWriteLimit) {
  start(kSmall);
  std::string pipelined;
  for (int i = 0; i < 400; ++i) pipelined += "GET /setup HTTP/1.1\r\nHost: x\r\n\r\n";
  TlsPeer peer(lanPeer(0), server->port(), certs.caFile, /*receiveBuffer=*/4096);
  beast::error_code ec;
  peer.write(pipelined, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The server answers until the client's buffers are full, then waits for
  // progress that never comes.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(server->activeConnections(), 1);
  const auto begin = Clock::now();
  ASSERT_TRUE(eventually([&] { return server->activeConnections() == 0; }, kSmall.answerTotal + 10s));
  const auto took = Clock::now() - begin;
  EXPECT_LT(took, (kSmall.answerStall + 2s) * testsupport::kSlowdown);
}

TEST_F(AgentLimits, BodiesInMemoryStayWithinTheBudget) {
  // 64 MiB of memory at four bytes per body byte: two 6 MiB bodies at once.
  httpserver::Limits limits;
  limits.bodyBudget = std::size_t{64} << 20;
  limits.bodyOverhead = 4;
  // The clients are LAN peers: a small part for this PC, no share below the rest.
  limits.bodyLoopbackReserve = std::size_t{8} << 20;
  limits.bodyPeerShare = limits.bodyBudget;
  start(limits);

  // One body for every client, made before the baseline is taken; "bt"
  // decodes the whole job and then fails without any I/O. Full size under
  // the sanitizers too: smaller bodies would all fit the budget.
  const std::size_t jobBytes = std::size_t{9} << 19;  // 4.5 MiB, 6 MiB as base64
  const std::string body = "{\"conn_type\":\"bt\",\"data_base64\":\"" +
                           testsupport::base64Encode(std::string(jobBytes, '\x1b')) + "\"}";
  const std::string head = "POST /print HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  resetPeak();
  const long idleKiB = statusKiB("VmRSS:");

  constexpr int kClients = 8, kRounds = 3;
  std::atomic<int> printed{0}, busy{0};
  loadtest::Failures other;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          TlsPeer peer(lanPeer(i), server->port(), certs.caFile);
          beast::error_code ec;
          peer.write(head, ec);
          if (!ec) peer.write(body, ec);  // a refused body may be cut off; the answer is there
          const auto res = peer.read(ec);
          if (ec) {
            other.add("read: " + ec.message());
          } else if (res.result_int() == 503) {
            ++busy;
          } else if (res.result_int() == 400 && res.body().find("bluetooth") != std::string::npos) {
            ++printed;
          } else {
            other.add(std::to_string(res.result_int()) + ": " + res.body().substr(0, 200));
          }
        } catch (const std::exception& e) {
          other.add(e.what());
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const long peakKiB = statusKiB("VmHWM:");
  std::printf("bodies decoded %d, refused busy %d, other %d; resident idle %ld KiB, peak %ld KiB\n", printed.load(),
              busy.load(), other.count(), idleKiB, peakKiB);
  EXPECT_GT(printed.load(), 0);
  EXPECT_GT(busy.load(), 0) << "eight bodies at once must pass the budget";
  EXPECT_EQ(other.count(), 0) << other;
  const long budgetKiB = static_cast<long>(limits.bodyBudget >> 10);
  EXPECT_LT(peakKiB - idleKiB, (budgetKiB * 3 / 2) * testsupport::kResidentFactor +
                                   static_cast<long>(testsupport::kQuarantineBytes >> 10));
  EXPECT_TRUE(healthFromThisPC(1s));
}

// A conn_type that is no known word is the request's fault: a LAN device
// sending megabytes of it leaves nothing behind, neither in memory nor in
// the jobs list the setup page asks for every few seconds.
TEST_F(AgentLimits, UnknownConnTypesFromALANDeviceAreNotKept) {
  start({});
  const std::string body =
      "{\"conn_type\":\"" + std::string(1 << 20, 'x') + "\",\"address\":\"10.0.0.5\",\"data_base64\":\"QQ==\"}";
  const std::string request = "POST /print HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto send = [&] {
    TlsPeer tablet(lanPeer(0), server->port(), certs.caFile);
    beast::error_code ec;
    tablet.write(request, ec);
    const auto res = tablet.read(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_LT(res.body().size(), 1024u);
  };
  send();  // the first warms the agent's body memory, as any request would
  const long beforeKiB = statusKiB("VmRSS:");
  for (int i = 0; i < 10; ++i) send();
  const long afterKiB = statusKiB("VmRSS:");
  HttpClient client(server->port(), {.caFile = certs.caFile, .timeout = 30s});
  const auto jobs = client.request("GET", "/jobs");
  ASSERT_TRUE(jobs.ok()) << jobs.error().text();
  std::printf("ten 1 MiB conn_types from a LAN device: resident %+ld KiB, /jobs %zu bytes\n", afterKiB - beforeKiB,
              jobs->body.size());
  // A sanitizer's shadow memory and quarantine make resident memory no
  // measure of what the agent keeps; the jobs list still is.
  if (testsupport::kSlowdown == 1) {
    EXPECT_LT(afterKiB - beforeKiB, 2048);
  }
  EXPECT_LT(jobs->body.size(), 64u << 10);
}

// A tablet on a poor Wi-Fi uploading a large job slowly but steadily gets it
// printed: the full-size limits count progress, not the whole time.
TEST_F(AgentLimits, ASlowButSteadyUploadStillPrints) {
  start({});
  auto printer = testsupport::FakePrinter::recording();
  const std::size_t bodyBytes = scaled(12'000'000);
  const std::size_t jobBytes = (bodyBytes - 100) / 4 * 3;
  std::string job(jobBytes, '\0');
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7);
  const std::string body = "{\"conn_type\":\"lan\",\"address\":\"127.0.0.1\",\"port\":" +
                           std::to_string(printer->port()) + ",\"data_base64\":\"" + testsupport::base64Encode(job) +
                           "\"}";
  const std::string head = "POST /print HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";

  TlsPeer tablet(lanPeer(0), server->port(), certs.caFile);
  beast::error_code ec;
  tablet.write(head, ec);
  ASSERT_FALSE(ec) << ec.message();
  // 256 KiB/s in 16 KiB pieces, paced by the clock.
  constexpr std::size_t kPiece = 16 << 10;
  constexpr auto kPerPiece = std::chrono::microseconds(1'000'000 * kPiece / (256 << 10));
  const auto begin = Clock::now();
  for (std::size_t sent = 0, n = 0; sent < body.size() && !ec; sent += kPiece, ++n) {
    std::this_thread::sleep_until(begin + n * kPerPiece);
    tablet.write(std::string_view(body).substr(sent, kPiece), ec);
  }
  ASSERT_FALSE(ec) << ec.message();
  const auto res = tablet.read(ec);
  ASSERT_FALSE(ec) << ec.message();
  std::printf("uploaded %zu bytes in %lld s\n", body.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count()));
  EXPECT_EQ(res.result_int(), 200) << res.body();
  const auto printed = printer->awaitJob(0, 30s);
  ASSERT_TRUE(printed.has_value());
  EXPECT_TRUE(*printed == job) << printed->size() << " of " << job.size() << " bytes";
}

}  // namespace
