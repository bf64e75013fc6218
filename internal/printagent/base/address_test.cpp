// The address questions as tables: where the port is (with the error texts
// start-up and the printer's answers show), this PC, link-local, and the
// bind value that listens everywhere.
#include "printagent/base/address.h"

#include <gtest/gtest.h>

namespace printagent::base {
namespace {

// make_address throws on a text that is no address, so a typing error in a table fails the test
// instead of comparing a default address.
net::ip::address ip(const char* text) { return net::ip::make_address(text); }

// Rows with a null host are refusals, and only their error text is compared; the other rows
// compare host and port and leave error unused. The texts also pin which part is quoted:
// "[a]:b:9100" splits at the bracket, so the port is "b:9100" and the message names that, not the
// whole address.
TEST(SplitHostPort, HostAndPortOrTheReason) {
  const struct {
    const char* address;
    const char* host;  // nullptr: refused
    int port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:9110", "127.0.0.1", 9110, ""},
      {"printer.local:9100", "printer.local", 9100, ""},
      {"[::1]:9110", "::1", 9110, ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80, ""},
      {":9110", "", 9110, ""},
      {"[]:0", "", 0, ""},
      {"host:65535", "host", 65535, ""},
      {"host:0080", "host", 80, ""},
      {"host", nullptr, 0, "address host: missing port in address"},
      {"", nullptr, 0, "address : missing port in address"},
      {"::1:9110", nullptr, 0, "address ::1:9110: too many colons in address"},
      {"10.0.0.5:9100:9100", nullptr, 0, "address 10.0.0.5:9100:9100: too many colons in address"},
      {"[::1:9110", nullptr, 0, "address [::1:9110: missing ']' in address"},
      {"[::1]", nullptr, 0, "address [::1]: missing port in address"},
      {"[::1]x:9100", nullptr, 0, "address [::1]x:9100: missing port in address"},
      {"host:65536", nullptr, 0, "address 65536: invalid port"},
      {"host:70000", nullptr, 0, "address 70000: invalid port"},
      {"host:99999999999", nullptr, 0, "address 99999999999: invalid port"},
      {"host:", nullptr, 0, "address : invalid port"},
      {"host:-1", nullptr, 0, "address -1: invalid port"},
      {"host:+80", nullptr, 0, "address +80: invalid port"},
      {"host:80 ", nullptr, 0, "address 80 : invalid port"},
      {"[a]:b:9100", nullptr, 0, "address b:9100: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<HostPort> got = splitHostPort(c.address);
    if (c.host == nullptr) {
      // error() is an empty Error when the split succeeded, so a refusal that wrongly passes shows
      // up here as a text mismatch.
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    // Must be an ASSERT: reading the value of a failed Result throws, so the test has to stop
    // before the next two lines.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(AddressKinds, ThisPCLinkLocalAndUnmapped) {
  const struct {
    const char* address;
    bool thisPC;
    bool linkLocal;
    const char* unmapped;
  } cases[] = {
      {"127.0.0.1", true, false, "127.0.0.1"},
      {"::1", true, false, "::1"},
      {"::ffff:127.0.0.1", true, false, "127.0.0.1"},
      // The rest of 127/8 stands in for LAN devices.
      {"127.0.0.2", false, false, "127.0.0.2"},
      {"::ffff:127.0.0.2", false, false, "127.0.0.2"},
      {"127.255.255.255", false, false, "127.255.255.255"},
      {"0.0.0.0", false, false, "0.0.0.0"},
      {"::", false, false, "::"},
      {"192.168.1.20", false, false, "192.168.1.20"},
      {"169.254.0.0", false, true, "169.254.0.0"},
      {"169.254.169.254", false, true, "169.254.169.254"},
      {"::ffff:169.254.10.20", false, true, "169.254.10.20"},
      {"169.253.255.255", false, false, "169.253.255.255"},
      {"169.255.0.1", false, false, "169.255.0.1"},
      {"fe80::1", false, true, "fe80::1"},
      {"febf::1", false, true, "febf::1"},
      {"fec0::1", false, false, "fec0::1"},
      {"2001:db8::1", false, false, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isThisPC(ip(c.address)), c.thisPC);
    EXPECT_EQ(isLinkLocal(ip(c.address)), c.linkLocal);
    EXPECT_EQ(unmapped(ip(c.address)), ip(c.unmapped));
  }
}

TEST(BindsAllInterfaces, OnlyTheIPv4Wildcard) {
  for (const char* bind : {"0.0.0.0", " 0.0.0.0 ", "\t0.0.0.0\n"}) EXPECT_TRUE(bindsAllInterfaces(bind)) << bind;
  for (const char* bind : {"", "127.0.0.1", "0.0.0.0:9110", "::", "0.0.0.00", "0"}) {
    EXPECT_FALSE(bindsAllInterfaces(bind)) << bind;
  }
}

}  // namespace
}  // namespace printagent::base
