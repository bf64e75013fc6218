// LocalIPv4SANs against real interfaces: a network namespace of our own with
// virtual interfaces and addresses, enumerated from a thread inside it.
// Needs root and the ip command; skips otherwise. No traffic is sent.
#include <gtest/gtest.h>

#include "printagent/base/strings.h"
#include "printagent/tls/names.h"
#include "tests/support/network_namespace.h"

namespace printagent::tls {
namespace {

using testsupport::NetworkNamespace;

TEST(NetnsTest, LocalIPv4SANsOnRealInterfaces) {
  if (const std::string why = NetworkNamespace::unavailable(); !why.empty()) GTEST_SKIP() << why;
  NetworkNamespace ns;
  if (auto out = ns.create(); out.error) {
    GTEST_SKIP() << "cannot create a network namespace here: " << out.error.text() << ": " << out.output;
  }
  for (const char* link : {"lan0", "ll0", "down0", "dup0"}) {
    if (auto out = ns.addLink(link); out.error) {
      GTEST_SKIP() << "cannot create virtual interfaces here: " << out.output;
    }
  }
  const std::vector<std::vector<std::string>> setup = {
      {"link", "set", "lo", "up"},
      {"address", "add", "192.168.77.20/24", "dev", "lan0"},
      {"address", "add", "192.168.77.21/24", "dev", "lan0"},
      {"link", "set", "lan0", "up"},
      {"address", "add", "169.254.10.20/16", "dev", "ll0"},  // automatic link-local
      {"link", "set", "ll0", "up"},
      {"address", "add", "10.99.0.5/24", "dev", "down0"},  // left down
      {"address", "add", "192.168.77.20/32", "dev", "dup0"},  // same address again
      {"link", "set", "dup0", "up"},
  };
  for (const auto& args : setup) {
    auto out = ns.ip(args);
    ASSERT_FALSE(out.error) << base::quoteList(args) << ": " << out.output;
  }
  // IPv6 may be disabled in the namespace; when it works it must not show.
  ns.ip({"address", "add", "2001:db8::5/64", "dev", "lan0", "nodad"});

  const NetworkNamespace::Inside inside(ns);
  ASSERT_EQ(inside.failure(), "");
  EXPECT_EQ(LocalIPv4SANs(), (std::vector<std::string>{"192.168.77.20", "192.168.77.21", "169.254.10.20"}));
}

}  // namespace
}  // namespace printagent::tls
