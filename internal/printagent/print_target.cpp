/*
 * Builds the printer target from a decoded request, tidying its text fields but not checking the
 * port.
 */
#include "printagent/print_target.h"

#include "printagent/base/strings.h"
#include "printagent/printer/target_check.h"

namespace printagent {

printer::Target targetOf(const printRequest& req, bool fromPage) {
  printer::Target target;
  target.ConnType = base::toLower(base::trimSpace(req.ConnType));
  // Tested after trimming, so a type of only spaces becomes "lan" too, while " USB " stays "usb".
  if (target.ConnType.empty()) target.ConnType = "lan";
  target.Address = printer::boundedAddress(base::trimSpace(req.Address));
  target.PrinterName = printer::boundedPrinterName(base::trimSpace(req.PrinterName));
  target.Port = req.Port;
  target.PrinterAddressesOnly = fromPage;
  return target;
}

bool fromPage(const httpserver::Request& r) { return r.find(http::field::origin) != r.end(); }

}  // namespace printagent
