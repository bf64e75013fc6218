#include "printagent/printer/printer_identity.h"

#include "printagent/base/strings.h"

namespace printagent::printer {

std::string networkPrinterKey(const tcp::endpoint& endpoint) {
  // IPv4-mapped IPv6 addresses name the same IPv4 printer.
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  // Appended piece by piece: GCC 12 at -O3 warns falsely about "[" + text.
  std::string key = "tcp ";
  if (address.is_v6()) key += '[';
  key += address.to_string();
  if (address.is_v6()) key += ']';
  key += ':';
  key += std::to_string(endpoint.port());
  return key;
}

std::string spoolerPrinterKey(std::string_view trimmedName) { return "spooler " + base::toLower(trimmedName); }

}  // namespace printagent::printer
