// The PC's network interfaces as the operating system reports them, and the
// rule that picks the LAN IPv4 addresses the server certificate must name.
#pragma once

#include <string>
#include <vector>

#include "printagent/base/error.h"

namespace printagent::tls {

struct InterfaceAddress {
  std::vector<unsigned char> ip;  // 4 or 16 bytes, without prefix
  bool hasPrefix = false;         // an interface address with a prefix (Windows: a unicast address)
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool addressesOk = true;  // false when the interface's addresses could not be read
  std::vector<InterfaceAddress> addresses;
};

// Every interface with its addresses, in the order the system reports them:
// getifaddrs on Linux, GetAdaptersAddresses (unicast addresses) on Windows.
// Enumerated anew on every call.
base::Result<std::vector<NetInterface>> systemInterfaces();

// Dotted-decimal IPv4 addresses of the interfaces that are up and not
// loopback, in the order met, each once. Only addresses with a prefix count;
// IPv4-mapped IPv6 counts as IPv4, other IPv6 and 127.x.x.x never do.
// Link-local, private and public addresses are all kept.
std::vector<std::string> selectLANIPv4(const std::vector<NetInterface>& interfaces);

}  // namespace printagent::tls
