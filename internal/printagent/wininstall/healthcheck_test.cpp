#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "printagent/base/asio.h"
#include "printagent/base/process.h"
#include "printagent/tls/tls.h"
#include "printagent/wininstall/internal.h"
#include "tests/installer/health_server.h"
#include "tests/installer/stub_commands.h"
#include "tests/support/temp_dir.h"

namespace printagent::wininstall {
namespace {

using namespace std::chrono_literals;
using installertest::HealthServer;
using installertest::ScopedEnv;

// A CA the test trusts (through SSL_CERT_FILE) with a server certificate for
// 127.0.0.1, and a second CA that nobody trusts.
class HealthWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto trustedCert = tls::EnsureLocalhostCert(dir_.file("trusted"), {}, false);
    auto untrustedCert = tls::EnsureLocalhostCert(dir_.file("untrusted"), {}, false);
    ASSERT_TRUE(trustedCert.ok()) << trustedCert.error().text();
    ASSERT_TRUE(untrustedCert.ok()) << untrustedCert.error().text();
    trusted_ = *trustedCert;
    untrusted_ = *untrustedCert;
    roots_.emplace("SSL_CERT_FILE", trusted_.caFile);
    noRootsDir_.emplace("SSL_CERT_DIR", dir_.file("no-such-dir"));
    appData_.emplace("LOCALAPPDATA", dir_.file("Local AppData"));
  }

  std::string expectedFailure(const std::string& cause) const {
    return "agent not listening on https://127.0.0.1:9110 (" + cause + ")\r\n\r\nCheck log: " +
           dir_.file("Local AppData/marvek-print-agent/agent.log");
  }

  testsupport::TempDir dir_;
  tls::CertPaths trusted_, untrusted_;
  std::optional<ScopedEnv> roots_, noRootsDir_, appData_;
};

TEST_F(HealthWaitTest, AcceptsOnlyTrusted200WithQuotedOk) {
  struct Case {
    const char* name;
    bool trustedServer;
    unsigned status;
    std::string body;
    std::string wantCause;  // empty: the wait succeeds
  };
  const Case cases[] = {
      {"agent's health answer", true, 200, R"({"code":1,"message":"OK","data":{"ok":true}})", ""},
      {"plain ok without quotes", true, 200, "\n  ok \r\n", "unexpected health response: ok"},
      {"503 even with quoted ok", true, 503, R"( {"ok":false} )", R"(unexpected health response: {"ok":false})"},
      {"certificate from an untrusted CA", false, 200, R"({"ok":true})", "certificate verify failed"},
  };
  const HealthProbe fast{0, 1000ms, 20ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tls::CertPaths& cert = c.trustedServer ? trusted_ : untrusted_;
    HealthServer server(cert.certFile, cert.keyFile, c.status, c.body);
    HealthProbe probe = fast;
    probe.port = server.port();
    base::Error err = awaitAgentHealth(300ms, probe);
    if (c.wantCause.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else if (c.trustedServer) {
      EXPECT_EQ(err.text(), expectedFailure(c.wantCause));
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.wantCause), std::string::npos) << err.text();
      EXPECT_TRUE(err.text().starts_with("agent not listening on https://127.0.0.1:9110 (")) << err.text();
    }
  }
}

TEST_F(HealthWaitTest, ReportsTheTransportFailure) {
  HealthProbe probe{testsupport::freePort(), 1000ms, 20ms};
  base::Error refused = awaitAgentHealth(200ms, probe);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.text().find(base::strformat("(get https://127.0.0.1:%d/health: connect: ", probe.port)),
            std::string::npos)
      << refused.text();

  // A listener that never completes the TLS handshake: each attempt ends at
  // its own time-out.
  net::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  probe = {silent.local_endpoint().port(), 150ms, 20ms};
  const auto start = std::chrono::steady_clock::now();
  base::Error stalled = awaitAgentHealth(100ms, probe);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stalled);
  EXPECT_NE(stalled.text().find("tls handshake"), std::string::npos) << stalled.text();
  EXPECT_LT(took, 2s);
}

// An agent that could not listen (another program holds the port) ends at
// once; the wait says so instead of running out its limit.
TEST_F(HealthWaitTest, StopsWhenTheStartedAgentEnds) {
  auto agent = base::startDetached("sh", {"-c", "exit 1"});
  ASSERT_TRUE(agent.ok()) << agent.error().text();
  const auto start = std::chrono::steady_clock::now();
  base::Error err = awaitAgentHealth(20s, {testsupport::freePort(), 1000ms, 20ms}, &*agent);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err.text(),
            "the agent stopped before it answered on https://127.0.0.1:9110 (exit status 1); another program may be "
            "using port 9110\r\n\r\nCheck log: " +
                dir_.file("Local AppData/marvek-print-agent/agent.log"));

  // A running agent is waited for as before.
  auto running = base::startDetached("sleep", {"5"});
  ASSERT_TRUE(running.ok());
  HealthServer server(trusted_.certFile, trusted_.keyFile, 200, R"({"ok":true})");
  EXPECT_FALSE(awaitAgentHealth(5s, {server.port(), 1000ms, 20ms}, &*running));
}

TEST_F(HealthWaitTest, ZeroLimitMakesNoAttempt) {
  HealthServer server(trusted_.certFile, trusted_.keyFile, 200, R"({"ok":true})");
  for (auto limit : {0ms, -5ms}) {
    EXPECT_EQ(awaitAgentHealth(limit, {server.port(), 1000ms, 20ms}).text(), expectedFailure("timeout"));
  }
}

TEST_F(HealthWaitTest, NoticesAnAgentThatComesUpLater) {
  const int port = testsupport::freePort();
  std::optional<HealthServer> server;
  std::thread late([&] {
    std::this_thread::sleep_for(400ms);
    server.emplace(trusted_.certFile, trusted_.keyFile, 200, R"({"ok":true})", port);
  });
  const auto start = std::chrono::steady_clock::now();
  base::Error err = awaitAgentHealth(5s, {port, 1000ms, 50ms});
  const auto took = std::chrono::steady_clock::now() - start;
  late.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace printagent::wininstall
