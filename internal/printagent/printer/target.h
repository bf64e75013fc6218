// The printer a request addresses: one value, parsed and bounded once where
// the request is read, that every later step takes as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::printer {

// How the agent reaches a printer. The API calls spooler printers "usb".
enum class Kind { network, spooler };

inline constexpr std::int64_t kDefaultPrinterPort = 9100;

struct Target {
  Kind kind = Kind::network;
  // The API's word for it, lower-cased: "lan", "wifi", "network" or "usb".
  std::string connType = "lan";
  std::string address;  // network: trimmed, valid (checkAddress)
  std::int64_t port = kDefaultPrinterPort;  // network: the default applied
  std::string name;  // spooler: trimmed, valid (checkPrinterName)
  // The request came from a web page (it had an Origin): a network printer
  // must then resolve to printer addresses only (printerAddressError).
  bool printerAddressesOnly = false;

  // How logs, the jobs API and the setup page show it: "10.0.0.5:9100" or
  // the spooler printer's name.
  std::string display() const;
};

// The addressing fields of a request as one Target, or why they name no
// printer (code invalid_request), before any look-up: an unknown
// conn_type ("unsupported conn_type: ..."), "bluetooth printing is not
// supported yet; use LAN or USB", a blank address ("address required for
// LAN printer") or printer name ("printer_name required for USB printer"),
// and the checks of target_check.h. A blank conn_type means "lan"; a port
// of 0 or less means 9100.
base::Result<Target> parseTarget(std::string_view connType, std::string_view address, std::int64_t port,
                                 std::string_view printerName, bool fromPage);

}  // namespace printagent::printer
