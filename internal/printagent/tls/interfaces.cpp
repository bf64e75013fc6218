#include "printagent/tls/interfaces.h"

#include "printagent/tls/ip.h"
#include "printagent/tls/san.h"

namespace printagent::tls {

std::vector<std::string> selectLANIPv4(const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> out;
  for (const NetInterface& iface : interfaces) {
    if (!iface.up || iface.loopback || !iface.addressesOk) continue;
    for (const InterfaceAddress& address : iface.addresses) {
      if (!address.hasPrefix) continue;
      const auto v4 = ipv4Of(address.ip);
      if (!v4 || (*v4)[0] == 127) continue;
      appendUniqueString(out, formatIPv4(*v4));
    }
  }
  return out;
}

}  // namespace printagent::tls
