#include "printagent/printer/printer.h"

#include "printagent/base/log_field.h"
#include "printagent/base/strings.h"
#include "printagent/printer/target_check.h"

namespace printagent::printer {

namespace {
constexpr std::size_t kLongestTypeBytes = 3 * 9;  // "bluetooth"
}  // namespace

base::Error Print(const Target& target, std::string_view data) {
  // An empty job is refused before the type, whatever the type says.
  if (data.empty()) return base::Error("empty print data");

  // No longer text can lower-case into a type (Unicode lower-casing shrinks
  // a character to a third at most); a long one is not copied for nothing.
  const std::string type = target.ConnType.size() <= kLongestTypeBytes ? base::toLower(target.ConnType) : "";
  if (type == "lan" || type == "wifi" || type == "network") {
    if (base::Error err = checkAddress(target.Address)) return err;
    return printLAN(target, data);
  }
  if (type == "usb") {
    if (base::Error err = checkPrinterName(target.PrinterName)) return err;
    return printUSB(target, data);
  }
  if (type == "bt" || type == "bluetooth") {
    return base::Error("bluetooth printing is not supported yet; use LAN or USB");
  }
  return base::Error("unsupported conn_type: " + base::cutField(target.ConnType));
}

}  // namespace printagent::printer
