#include "printagent/printer/target.h"

#include "printagent/base/address.h"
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
  return address + ":" + std::to_string(port);  // an IPv6 literal has its brackets already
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
    // Checked before it is copied: a hostile request's megabytes stay its own.
    const std::string_view trimmed = base::trimSpace(address);
    if (trimmed.empty()) return base::Error("address required for LAN printer", base::Code::invalid_request);
    if (base::Error err = checkAddress(trimmed)) return invalid(err);
    target.address = std::string(trimmed);
    target.port = port > 0 ? port : kDefaultPrinterPort;
    // A port in the address, a bare IPv6 literal or a port out of range
    // is the request's fault too.
    const std::string endpoint = target.address + ":" + std::to_string(target.port);
    if (const auto split = base::splitHostPort(endpoint); !split.ok()) {
      return base::Error::wrap("connect " + endpoint, split.error(), base::Code::invalid_request);
    }
    return target;
  }
  if (type == "usb") {
    target.kind = Kind::spooler;
    const std::string_view trimmed = base::trimSpace(printerName);
    if (trimmed.empty()) return base::Error("printer_name required for USB printer", base::Code::invalid_request);
    if (base::Error err = checkPrinterName(trimmed)) return invalid(err);
    target.name = std::string(trimmed);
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
