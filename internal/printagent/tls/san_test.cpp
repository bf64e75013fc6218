// Address parsing and the de-duplicated name lists of the server certificate.
#include <gtest/gtest.h>

#include "printagent/tls/ip.h"
#include "printagent/tls/san.h"
#include "printagent/tls/test_support.h"
#include "printagent/tls/tls.h"
#include "tests/support/temp_dir.h"

namespace printagent::tls {
namespace {

IPAddress v6(std::initializer_list<int> groups) {
  IPAddress out;
  for (int g : groups) {
    out.push_back(static_cast<unsigned char>(g >> 8));
    out.push_back(static_cast<unsigned char>(g));
  }
  return out;
}

TEST(ParseIPTest, AcceptsAddressesOnly) {
  struct Case {
    const char* text;
    std::optional<IPAddress> want;
  };
  const Case cases[] = {
      {"192.168.1.20", IPAddress{192, 168, 1, 20}},
      {"0.0.0.0", IPAddress{0, 0, 0, 0}},
      {"255.255.255.255", IPAddress{255, 255, 255, 255}},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"0:0:0:0:0:0:0:1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"0000:0000:0000:0000:0000:0000:0000:0001", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"fe80::1:2", v6({0xfe80, 0, 0, 0, 0, 0, 1, 2})},
      {"2001:DB8::", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0})},
      {"1::2:3:4:5:6:7", v6({1, 0, 2, 3, 4, 5, 6, 7})},
      {"::ffff:10.0.0.9", v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0009})},
      {"1:2:3:4:5:6:1.2.3.4", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.04", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {":::", std::nullopt},
      {"1:::2", std::nullopt},
      {"1::2::3", std::nullopt},
      {":1", std::nullopt},
      {"1:", std::nullopt},
      {"12345::", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"1:2:3:4:5:1.2.3.4", std::nullopt},
      {"::1.2.3.256", std::nullopt},
      {"::1.2.3.4:5", std::nullopt},
      {"[::1]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseIP(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(AppendUniqueTest, ComparesAddressesByValueAndTextByBytes) {
  std::vector<IPAddress> ips;
  for (const char* text : {"127.0.0.1", "::ffff:127.0.0.1", "::1", "0:0:0:0:0:0:0:1", "10.0.0.5", "::ffff:10.0.0.6",
                           "10.0.0.6", "10.0.0.5"}) {
    appendUniqueIP(ips, *parseIP(text));
  }
  EXPECT_EQ(ips, (std::vector<IPAddress>{{127, 0, 0, 1}, v6({0, 0, 0, 0, 0, 0, 0, 1}), {10, 0, 0, 5},
                                         v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 6})}));

  std::vector<std::string> names;
  for (const char* text : {"localhost", "LOCALHOST", "localhost", "pos.local", "localhost."}) {
    appendUniqueString(names, text);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"localhost", "LOCALHOST", "pos.local", "localhost."}));
}

TEST(ServerNamesTest, IssuedCertificateCarriesEachNameOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> wanted;
    std::vector<std::string> sans;
  };
  const Case cases[] = {
      {"empty list", {}, {"DNS:localhost", "IPv4:127.0.0.1", "IPv6:::1"}},
      {"fixed names in other forms add nothing",
       {" localhost ", "127.0.0.1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1", "   ", ""},
       {"DNS:localhost", "IPv4:127.0.0.1", "IPv6:::1"}},
      {"LOCALHOST is a name of its own", {"LOCALHOST"}, {"DNS:localhost", "DNS:LOCALHOST", "IPv4:127.0.0.1", "IPv6:::1"}},
      {"repeated address once", {"192.168.1.20", "192.168.1.20", "::ffff:192.168.1.20"},
       {"DNS:localhost", "IPv4:127.0.0.1", "IPv6:::1", "IPv4:192.168.1.20"}},
      {"DNS names first, then addresses, in order",
       {"pos.local", "10.0.0.5", "printer"},
       {"DNS:localhost", "DNS:pos.local", "DNS:printer", "IPv4:127.0.0.1", "IPv6:::1", "IPv4:10.0.0.5"}},
      {"text that is not an address is a DNS name", {"01.2.3.4", "fe80::1%eth0"},
       {"DNS:localhost", "DNS:01.2.3.4", "DNS:fe80::1%eth0", "IPv4:127.0.0.1", "IPv6:::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto paths = EnsureLocalhostCert(dir.path(), c.wanted, false);
    ASSERT_TRUE(paths.ok()) << paths.error().text();
    EXPECT_EQ(testing::sanEntries(testing::readCertFile(paths->certFile).get()), c.sans);
  }
}

}  // namespace
}  // namespace printagent::tls
