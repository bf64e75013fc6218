// The real agent bound to 0.0.0.0 in a network namespace of the test's own,
// gaining an address while it serves (a second network card coming up).
// Needs root and the ip command; skips otherwise.
#include <chrono>
#include <thread>

#include "agent_test_util.h"
#include "tests/support/network_namespace.h"
#include "printagent/base/files.h"
#include "printagent/base/process.h"
#include "printagent/base/strings.h"

namespace agenttest {
namespace {

using testsupport::NetworkNamespace;

using namespace std::chrono_literals;

const std::string kGained = "192.168.88.30";

// A new handshake with the agent at address:port, from inside the
// namespace: empty when the certificate chains to the CA and names the
// address, else what openssl said.
std::string handshakeFails(const std::string& address, int port, const std::string& caFile) {
  auto out = printagent::base::runCommand(
      "openssl", {"s_client", "-connect", address + ":" + std::to_string(port), "-CAfile", caFile, "-verify_ip",
                  address, "-verify_return_error", "-brief"});
  return out.error ? out.error.text() + "\n" + out.output : "";
}

TEST(AgentAddressChangeTest, AGainedAddressIsServedWithTheSameCA) {
  if (const std::string why = NetworkNamespace::unavailable(); !why.empty()) GTEST_SKIP() << why;
  NetworkNamespace ns;
  if (auto out = ns.create(); out.error) {
    GTEST_SKIP() << "cannot create a network namespace here: " << out.error.text() << ": " << out.output;
  }
  for (const char* link : {"lan0", "lan1"}) {
    if (auto out = ns.addLink(link); out.error) GTEST_SKIP() << "cannot create virtual interfaces: " << out.output;
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"address", "add", "192.168.77.20/24", "dev", "lan0"},
           {"link", "set", "lan0", "up"},
           {"link", "set", "lan1", "up"},  // the second card, without an address yet
       }) {
    auto out = ns.ip(args);
    ASSERT_FALSE(out.error) << printagent::base::quoteList(args) << ": " << out.output;
  }

  NetworkNamespace::Inside inside(ns);
  ASSERT_EQ(inside.failure(), "");
  AgentHome home;
  const int port = 9110;  // the namespace has its own ports
  const std::string tlsDir = home.root() + "/tls";
  const std::string caFile = tlsDir + "/ca.pem";
  AgentProcess agent(home, {"-bind", "0.0.0.0", "-port", std::to_string(port), "-tls-dir", tlsDir});
  ASSERT_TRUE(agent.waitHealthy(port, caFile)) << agent.describe();
  const std::string caAtStart = printagent::base::readFile(caFile).value();
  EXPECT_EQ(handshakeFails("192.168.77.20", port, caFile), "");

  testsupport::HttpClient client(port, {.caFile = caFile});
  ASSERT_TRUE(client.request("GET", "/health").ok());
  auto out = ns.ip({"address", "add", kGained + "/24", "dev", "lan1"});
  ASSERT_FALSE(out.error) << out.output;

  // Each /setup asks for a check without waiting for it, so the first page
  // after the change cannot list the address yet (unless the timed check
  // came in these few milliseconds: then a handshake already gets it).
  const auto listed = [&](const testsupport::HttpResponse& page) {
    return page.body.find("https://" + kGained + ":") != std::string::npos;
  };
  const bool servedAlready = handshakeFails(kGained, port, caFile).empty();
  auto first = client.request("GET", "/setup");
  ASSERT_TRUE(first.ok()) << first.error().text();
  if (!servedAlready) {
    EXPECT_FALSE(listed(*first)) << "listed before a certificate naming it is served";
  }

  // Once a page lists it, every new handshake gets a certificate naming it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool shown = listed(*first);
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    auto page = client.request("GET", "/setup");
    ASSERT_TRUE(page.ok()) << page.error().text();
    shown = listed(*page);
  }
  ASSERT_TRUE(shown) << agent.describe();
  EXPECT_EQ(handshakeFails(kGained, port, caFile), "") << agent.describe();
  EXPECT_EQ(countLogLines(home, "[marvek-print] LAN IP changed, regenerating server TLS cert"), 1)
      << home.agentLog();

  // The CA is the one the devices already trust, on disk and as served.
  EXPECT_EQ(printagent::base::readFile(caFile).value(), caAtStart);
  auto ca = client.request("GET", "/ca.pem");
  ASSERT_TRUE(ca.ok()) << ca.error().text();
  EXPECT_EQ(ca->body, caAtStart);
  // The connection made before the change still answers.
  auto health = client.request("GET", "/health");
  ASSERT_TRUE(health.ok()) << health.error().text();
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace agenttest
