#include "printagent/printer/printer.h"

#include "printagent/base/log_field.h"
#include "printagent/base/strings.h"
#include "printagent/printer/printer_identity.h"
#include "printagent/printer/printer_line.h"
#include "printagent/printer/spooler.h"
#include "printagent/printer/target_check.h"

namespace printagent::printer {

namespace {

constexpr std::size_t kLongestTypeBytes = 3 * 9;  // "bluetooth"

// Spooler jobs queue by the printer's name, after the name is checked.
Delivery printUSBInTurn(const Target& target, std::string_view data) {
  const base::Result<std::string> name = usbPrinterName(target);
  if (!name.ok()) return Delivery::failed(name.error(), false);
  const auto turn = printerLines().waitTurn(spoolerPrinterKey(*name), std::chrono::steady_clock::now() + kTurnTimeout);
  if (!turn) return Delivery::failed(busyError(), false);
  return printUSB(target, data);
}

}  // namespace

Delivery Print(const Target& target, std::string_view data) {
  // An empty job is refused before the type, whatever the type says.
  if (data.empty()) return Delivery::failed(base::Error("empty print data"), false);

  // No longer text can lower-case into a type (Unicode lower-casing shrinks
  // a character to a third at most); a long one is not copied for nothing.
  const std::string type = target.ConnType.size() <= kLongestTypeBytes ? base::toLower(target.ConnType) : "";
  if (type == "lan" || type == "wifi" || type == "network") {
    if (base::Error err = checkAddress(target.Address)) return Delivery::failed(err, false);
    return printLAN(target, data);
  }
  if (type == "usb") {
    if (base::Error err = checkPrinterName(target.PrinterName)) return Delivery::failed(err, false);
    return printUSBInTurn(target, data);
  }
  if (type == "bt" || type == "bluetooth") {
    return Delivery::failed(base::Error("bluetooth printing is not supported yet; use LAN or USB"), false);
  }
  return Delivery::failed(base::Error("unsupported conn_type: " + base::cutField(target.ConnType)), false);
}

}  // namespace printagent::printer
