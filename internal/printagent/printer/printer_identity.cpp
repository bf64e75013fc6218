#include "printagent/printer/printer_identity.h"

#include "printagent/base/address.h"
#include "printagent/base/strings.h"

namespace printagent::printer {

std::string networkPrinterKey(const tcp::endpoint& endpoint) {
  // IPv4-mapped IPv6 addresses name the same IPv4 printer.
  const net::ip::address address = base::unmapped(endpoint.address());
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
