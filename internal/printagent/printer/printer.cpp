#include "printagent/printer/printer.h"

#include "printagent/base/strings.h"
#include "printagent/printer/printer_identity.h"
#include "printagent/printer/printer_line.h"
#include "printagent/printer/spooler.h"

namespace printagent::printer {

namespace {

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

  const std::string type = base::toLower(target.ConnType);
  if (type == "lan" || type == "wifi" || type == "network") return printLAN(target, data);
  if (type == "usb") return printUSBInTurn(target, data);
  if (type == "bt" || type == "bluetooth") {
    return Delivery::failed(base::Error("bluetooth printing is not supported yet; use LAN or USB"), false);
  }
  return Delivery::failed(base::Error("unsupported conn_type: " + target.ConnType), false);
}

}  // namespace printagent::printer
