#include "printagent/printer/printer_identity.h"

#include "printagent/base/strings.h"

namespace printagent::printer {

std::string networkPrinterKey(const tcp::endpoint& endpoint) {
  // IPv4-mapped IPv6 addresses name the same IPv4 printer.
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "tcp " + host + ":" + std::to_string(endpoint.port());
}

std::string spoolerPrinterKey(std::string_view trimmedName) { return "spooler " + base::toLower(trimmedName); }

}  // namespace printagent::printer
