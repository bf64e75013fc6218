#include "printagent/printer/target.h"

#include "printagent/base/log_field.h"
#include "printagent/base/strings.h"
#include "printagent/printer/target_check.h"

namespace printagent::printer {

namespace {

// No longer text lower-cases into a known word (Unicode lower-casing
// shrinks a character to a third at most), so a long one is not copied.
constexpr std::size_t kLongestTypeBytes = 3 * 9;  // "bluetooth"

base::Error invalid(base::Error err) { return err.withCode(base::Code::invalid_request); }

}  // namespace

std::string Target::display() const {
  if (kind == Kind::spooler) return name;
  // An IPv6 literal keeps its brackets, so the port stays readable.
  const bool v6 = address.find(':') != std::string::npos && !address.starts_with('[');
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

base::Result<Target> parseTarget(std::string_view connType, std::string_view address, std::int64_t port,
                                 std::string_view printerName, bool fromPage) {
  const std::string_view typeText = base::trimSpace(connType);
  std::string type = typeText.size() <= kLongestTypeBytes ? base::toLower(typeText) : std::string();
  if (typeText.empty()) type = "lan";
  Target target;
  target.connType = type;
  target.printerAddressesOnly = fromPage;
  if (type == "lan" || type == "wifi" || type == "network") {
    target.kind = Kind::network;
    target.address = std::string(base::trimSpace(address));
    if (target.address.empty()) return base::Error("address required for LAN printer", base::Code::invalid_request);
    if (base::Error err = checkAddress(target.address)) return invalid(err);
    target.port = port > 0 ? port : kDefaultPrinterPort;
    return target;
  }
  if (type == "usb") {
    target.kind = Kind::spooler;
    target.name = std::string(base::trimSpace(printerName));
    if (target.name.empty()) return base::Error("printer_name required for USB printer", base::Code::invalid_request);
    if (base::Error err = checkPrinterName(target.name)) return invalid(err);
    // Windows names are NUL-terminated, so a NUL would name another printer.
    if (target.name.find('\0') != std::string::npos) return base::Error("invalid argument", base::Code::invalid_request);
    return target;
  }
  if (type == "bt" || type == "bluetooth") {
    return base::Error("bluetooth printing is not supported yet; use LAN or USB", base::Code::invalid_request);
  }
  return base::Error("unsupported conn_type: " + base::toLower(base::cutField(typeText)), base::Code::invalid_request);
}

}  // namespace printagent::printer
