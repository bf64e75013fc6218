// Which interface addresses count as LAN addresses, and the name lists and
// URLs built from them.
#include <gtest/gtest.h>

#include "printagent/tls/interfaces.h"
#include "printagent/tls/ip.h"
#include "printagent/tls/names.h"

namespace printagent::tls {
namespace {

InterfaceAddress withPrefix(const char* text) { return {*parseIP(text), true}; }
InterfaceAddress bare(const char* text) { return {*parseIP(text), false}; }
InterfaceAddress mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}, true};
}
NetInterface up(const char* name, std::vector<InterfaceAddress> addresses) {
  return {name, true, false, true, std::move(addresses)};
}

TEST(SelectLANIPv4Test, Rules) {
  NetInterface loopback{"lo", true, true, true, {withPrefix("127.0.0.1"), withPrefix("::1")}};
  NetInterface down{"eth1", false, false, true, {withPrefix("192.168.5.5")}};
  NetInterface unreadable{"eth2", true, false, false, {withPrefix("192.168.6.6")}};
  struct Case {
    const char* name;
    std::vector<NetInterface> interfaces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one Ethernet adapter beside loopback", {loopback, up("eth0", {withPrefix("192.168.1.20")})}, {"192.168.1.20"}},
      {"down adapter contributes nothing", {down}, {}},
      {"link-local address kept", {up("eth0", {withPrefix("169.254.10.20")})}, {"169.254.10.20"}},
      {"same address on two adapters once",
       {up("eth0", {withPrefix("10.0.0.5")}), up("wlan0", {withPrefix("10.0.0.5")})},
       {"10.0.0.5"}},
      {"two addresses in the order reported",
       {up("eth0", {withPrefix("10.0.0.7"), withPrefix("10.0.0.3")})},
       {"10.0.0.7", "10.0.0.3"}},
      {"IPv6 never", {up("eth0", {withPrefix("fe80::1"), withPrefix("2001:db8::5"), withPrefix("::1")})}, {}},
      {"IPv4-mapped counts as IPv4", {up("eth0", {mapped(192, 168, 9, 9)})}, {"192.168.9.9"}},
      {"bare address without prefix skipped", {up("eth0", {bare("10.1.1.1"), withPrefix("10.1.1.2")})}, {"10.1.1.2"}},
      {"127.x on a non-loopback interface skipped", {up("tun0", {withPrefix("127.0.1.1")})}, {}},
      {"interface whose addresses failed skipped, others count",
       {unreadable, up("eth0", {withPrefix("10.2.2.2")})},
       {"10.2.2.2"}},
      {"public and private addresses alike",
       {up("vpn0", {withPrefix("203.0.113.7")}), up("eth0", {withPrefix("172.16.0.1")})},
       {"203.0.113.7", "172.16.0.1"}},
      {"no interfaces", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selectLANIPv4(c.interfaces), c.want) << c.name;
  }
}

TEST(NamesTest, OnlyTheExactWildcardBringsInLANAddresses) {
  const std::vector<std::string> lan = LocalIPv4SANs();
  for (const char* bind : {"0.0.0.0", " 0.0.0.0 ", "\t0.0.0.0\n"}) {
    std::vector<std::string> want = {"pos.local"};
    want.insert(want.end(), lan.begin(), lan.end());
    EXPECT_EQ(BuildTLSSANs(bind, "pos.local"), want) << bind;

    const ListenURLs urls = BridgeListenURLs(true, bind, 9110);
    EXPECT_EQ(urls.local, "https://127.0.0.1:9110");
    ASSERT_EQ(urls.lan.size(), lan.size());
    for (std::size_t i = 0; i < lan.size(); ++i) EXPECT_EQ(urls.lan[i], "https://" + lan[i] + ":9110");
  }
  for (const char* bind : {"", "127.0.0.1", "0.0.0.0:9110", "::", "192.168.1.20", "0.0.0.00"}) {
    EXPECT_EQ(BuildTLSSANs(bind, "pos.local, 10.0.0.5"), (std::vector<std::string>{"pos.local", "10.0.0.5"})) << bind;
    const ListenURLs urls = BridgeListenURLs(true, bind, 9110);
    EXPECT_EQ(urls.local, "https://127.0.0.1:9110") << bind;
    EXPECT_TRUE(urls.lan.empty()) << bind;
  }
  const ListenURLs plain = BridgeListenURLs(false, "0.0.0.0", 8080);
  EXPECT_EQ(plain.local, "http://127.0.0.1:8080");
  for (const std::string& url : plain.lan) EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
}

TEST(NamesTest, LocalIPv4SANsAreLANAddressesOfThisMachine) {
  for (const std::string& address : LocalIPv4SANs()) {
    const auto ip = parseIP(address);
    ASSERT_TRUE(ip && ip->size() == 4) << address;
    EXPECT_NE((*ip)[0], 127) << address;
  }
}

}  // namespace
}  // namespace printagent::tls
