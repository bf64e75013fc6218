#include "printagent/printer/printer.h"

#include "printagent/base/log_field.h"
#include "printagent/base/strings.h"
#include "printagent/printer/network_printer.h"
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
  const std::string key = spoolerPrinterKey(*name);
  const auto turn = printerLines().waitTurn(key, std::chrono::steady_clock::now() + kTurnTimeout);
  if (!turn) return Delivery::failed(busyError(), false);
  Delivery delivery = printUSB(target, data);
  delivery.printerKey = key;
  return delivery;
}



}  // namespace

bool isNetworkType(std::string_view type) { return type == "lan" || type == "wifi" || type == "network"; }

Delivery Print(const Target& target, std::string_view data) {
  // An empty job is refused before the type, whatever the type says.
  if (data.empty()) return Delivery::failed(base::Error("empty print data"), false);

  // No longer text can lower-case into a type (Unicode lower-casing shrinks
  // a character to a third at most); a long one is not copied for nothing.
  const std::string type = target.ConnType.size() <= kLongestTypeBytes ? base::toLower(target.ConnType) : "";
  if (isNetworkType(type)) {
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

base::Result<std::string> PrinterKey(const Target& target) {
  const std::string type = target.ConnType.size() <= kLongestTypeBytes ? base::toLower(target.ConnType) : "";
  if (isNetworkType(type)) {
    if (base::Error err = checkAddress(target.Address)) return err;
    base::Result<NetworkPrinter> printer = findNetworkPrinter(target);
    if (!printer.ok()) return printer.error();
    return std::move(printer->key);
  }
  if (type == "usb") {
    if (base::Error err = checkPrinterName(target.PrinterName)) return err;
    const base::Result<std::string> name = usbPrinterName(target);
    if (!name.ok()) return name.error();
    return spoolerPrinterKey(*name);
  }
  return base::Error("unsupported conn_type: " + base::cutField(target.ConnType));
}

}  // namespace printagent::printer
