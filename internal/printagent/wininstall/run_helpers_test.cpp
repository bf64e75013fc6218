#include <gtest/gtest.h>

#include "printagent/wininstall/internal.h"

namespace printagent::wininstall {
namespace {

using Bytes = std::vector<unsigned char>;

tls::InterfaceAddress v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d, bool prefix = true) {
  return {Bytes{a, b, c, d}, prefix};
}
tls::InterfaceAddress mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, true};
}
tls::InterfaceAddress v6(unsigned char last) {
  Bytes ip(16, 0);
  ip[0] = 0xfe;
  ip[1] = 0x80;
  ip[15] = last;
  return {ip, true};
}
tls::NetInterface iface(std::vector<tls::InterfaceAddress> addresses, bool up = true, bool loopback = false) {
  return {"eth", up, loopback, true, std::move(addresses)};
}

TEST(FirstLANIPv4, PicksTheFirstUsableAddress) {
  tls::NetInterface unreadable = iface({v4(10, 0, 0, 9)});
  unreadable.addressesOk = false;
  struct Case {
    const char* name;
    std::vector<tls::NetInterface> interfaces;
    std::string want;
  };
  const Case cases[] = {
      {"no interfaces", {}, ""},
      {"loopback interface and loopback address",
       {iface({v4(127, 0, 0, 1)}, true, true), iface({v4(127, 0, 1, 1)})},
       ""},
      {"only link-local", {iface({v4(169, 254, 10, 20)})}, ""},
      {"link-local passed over for a later interface",
       {iface({v4(169, 254, 10, 20)}), iface({v4(192, 168, 1, 20)})},
       "192.168.1.20"},
      {"down interface skipped", {iface({v4(10, 0, 0, 1)}, false), iface({v4(10, 0, 0, 2)})}, "10.0.0.2"},
      {"address without prefix skipped", {iface({v4(10, 0, 0, 3, false), v4(10, 0, 0, 4)})}, "10.0.0.4"},
      {"IPv6 skipped, mapped IPv4 taken", {iface({v6(1), mapped(172, 16, 0, 5)})}, "172.16.0.5"},
      {"unreadable interface skipped", {unreadable, iface({v4(10, 0, 0, 7)})}, "10.0.0.7"},
      {"first wins, public or private alike",
       {iface({v4(203, 0, 113, 7), v4(192, 168, 1, 20)}), iface({v4(10, 0, 0, 1)})},
       "203.0.113.7"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstLANIPv4(c.interfaces), c.want) << c.name;
}

}  // namespace
}  // namespace printagent::wininstall
