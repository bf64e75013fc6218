// The keeper against a served listener and real certificates in a temporary
// folder, with the PC's addresses played by a list the test changes.
#include "printagent/cert_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "printagent/base/files.h"
#include "printagent/base/process.h"
#include "printagent/app/server.h"
#include "tests/support/eventually.h"
#include "tests/support/https_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace printagent {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using app::Config;
using app::NewServer;
using app::Server;

const std::string kRenewLine = "[marvek-print] LAN IP changed, regenerating server TLS cert";

// The addresses the keeper is shown, and how often it asked.
class FakeAddresses {
 public:
  explicit FakeAddresses(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
  void set(std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    addresses_ = std::move(addresses);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    ++asked_;
    return addresses_;
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::function<std::vector<std::string>()> lister() {
    return [this] { return get(); };
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> addresses_;
  int asked_ = 0;
};

bool names(const tls::ServedCertificate& served, const std::string& address) {
  return std::find(served.ipv4Addresses.begin(), served.ipv4Addresses.end(), address) != served.ipv4Addresses.end();
}

// A new TLS handshake with the server: empty when the certificate it gets
// chains to the CA and names the address, else what openssl said.
std::string handshakeFails(int port, const std::string& caFile, const std::string& address) {
  auto out = base::runCommand("openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                          caFile, "-verify_ip", address, "-verify_return_error", "-brief"});
  return out.error ? out.error.text() + "\n" + out.output : "";
}

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = tls::EnsureLocalhostCert(dir.path(), {"192.168.77.20"}, false);
    ASSERT_TRUE(made.ok()) << made.error().text();
    certs = *made;
    caBytes = base::readFile(certs.caFile).value();
  }

  std::shared_ptr<CertKeeper> startKeeper(const std::string& bind, std::chrono::milliseconds interval) {
    auto keeper = CertKeeper::start(
        {.certDir = dir.path(), .bindHost = bind, .lanAddresses = addresses.lister(), .interval = interval}, certs);
    EXPECT_TRUE(keeper.ok()) << keeper.error().text();
    return keeper.ok() ? *keeper : nullptr;
  }

  // Serves the keeper's context until the test ends.
  void serve(const CertKeeper& keeper) {
    port = testsupport::freePort();
    server = std::make_unique<Server>(NewServer({.Port = port}));
    auto listener = server->listen();
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    listener_ = std::move(*listener);
    thread_ = std::thread([this, context = keeper.tlsContext()] { listener_->Serve(*server, context); });
  }

  void TearDown() override {
    if (listener_) listener_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  testsupport::TempDir dir;
  tls::CertPaths certs;
  std::string caBytes;
  FakeAddresses addresses{{"192.168.77.20"}};
  int port = 0;
  std::unique_ptr<Server> server;
  std::unique_ptr<httpserver::Listener> listener_;
  std::thread thread_;
};

TEST_F(KeeperTest, ANewAddressIsServedToNewConnectionsWithTheSameCA) {
  testsupport::LogCapture log;
  auto keeper = startKeeper(" 0.0.0.0 ", 1h);  // only asked checks, no timed ones
  ASSERT_TRUE(keeper);
  ASSERT_NO_FATAL_FAILURE(serve(*keeper));
  const auto atStart = keeper->current();
  EXPECT_TRUE(names(*atStart, "192.168.77.20"));

  testsupport::HttpClient before(port, {.caFile = certs.caFile});
  ASSERT_TRUE(before.request("GET", "/health").ok());
  EXPECT_EQ(handshakeFails(port, certs.caFile, "192.168.77.20"), "");

  // Nothing changed: checked, not renewed.
  const std::string certAtStart = base::readFile(certs.certFile).value();
  keeper->checkSoon();
  ASSERT_TRUE(eventually([&] { return addresses.asked() >= 1; }));
  keeper->checkSoon();
  ASSERT_TRUE(eventually([&] { return addresses.asked() >= 2; }));  // the first check is over
  EXPECT_EQ(keeper->current(), atStart);
  EXPECT_EQ(base::readFile(certs.certFile).value(), certAtStart);
  EXPECT_EQ(log.count(kRenewLine), 0);

  addresses.set({"192.168.77.20", "10.20.30.40"});
  EXPECT_NE(handshakeFails(port, certs.caFile, "10.20.30.40"), "");
  keeper->checkSoon();
  ASSERT_TRUE(eventually([&] { return names(*keeper->current(), "10.20.30.40"); }));
  const auto renewed = keeper->current();
  EXPECT_TRUE(names(*renewed, "192.168.77.20"));
  EXPECT_EQ(handshakeFails(port, certs.caFile, "10.20.30.40"), "");
  EXPECT_EQ(renewed->caFingerprint, atStart->caFingerprint);
  EXPECT_EQ(base::readFile(certs.caFile).value(), caBytes);
  EXPECT_EQ(log.count(kRenewLine), 1);

  // The connection made before keeps its certificate and goes on.
  auto res = before.request("GET", "/health");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);

  // An address gone is no reason for a new certificate.
  addresses.set({"10.20.30.40"});
  const int asked = addresses.asked();
  keeper->checkSoon();
  ASSERT_TRUE(eventually([&] { return addresses.asked() > asked; }));
  keeper->checkSoon();
  ASSERT_TRUE(eventually([&] { return addresses.asked() > asked + 1; }));
  EXPECT_EQ(keeper->current(), renewed);
  EXPECT_EQ(log.count(kRenewLine), 1);
}

TEST_F(KeeperTest, ChecksOnItsOwnEveryInterval) {
  auto keeper = startKeeper("0.0.0.0", 50ms);
  ASSERT_TRUE(keeper);
  addresses.set({"192.168.77.20", "172.16.5.5"});
  EXPECT_TRUE(eventually([&] { return names(*keeper->current(), "172.16.5.5"); }));
}

TEST_F(KeeperTest, BoundToOneAddressNeverLooksAtTheInterfaces) {
  auto keeper = startKeeper("127.0.0.1", 50ms);
  ASSERT_TRUE(keeper);
  addresses.set({"10.20.30.40"});
  // No thread of its own: nothing can ask for the interfaces later either.
  EXPECT_FALSE(keeper->watching());
  keeper->checkSoon();
  EXPECT_EQ(addresses.asked(), 0);
  EXPECT_FALSE(names(*keeper->current(), "10.20.30.40"));
}

TEST_F(KeeperTest, ARenewalThatFailsIsLoggedOnceAndKeepsServing) {
  testsupport::LogCapture log;
  auto keeper = startKeeper("0.0.0.0", 1h);
  ASSERT_TRUE(keeper);
  const auto atStart = keeper->current();
  // A name that cannot go into a certificate makes every renewal fail.
  addresses.set({"192.168.77.20", "h\xC3\xB6st"});
  for (int i = 1; i <= 3; ++i) {
    keeper->checkSoon();
    ASSERT_TRUE(eventually([&] { return addresses.asked() >= i; }));
  }
  keeper->checkSoon();
  ASSERT_TRUE(eventually([&] { return addresses.asked() >= 4; }));
  EXPECT_EQ(log.count(kRenewLine), 1);
  EXPECT_EQ(log.count("[marvek-print] renew server TLS cert: "), 1);
  EXPECT_EQ(keeper->current(), atStart);
}

TEST(Keeper, StartFailsOnCertificatesThatCannotBeServed) {
  testsupport::TempDir dir;
  auto keeper = CertKeeper::start({.certDir = dir.path(), .bindHost = "0.0.0.0"},
                                  {dir.file("cert.pem"), dir.file("key.pem"), dir.file("ca.pem")});
  ASSERT_FALSE(keeper.ok());
  EXPECT_NE(keeper.error().text().find("cert.pem"), std::string::npos) << keeper.error().text();
}

}  // namespace
}  // namespace printagent
