#include "printagent/printer/printer.h"

#include "printagent/base/strings.h"

namespace printagent::printer {

base::Error Print(const Target& target, std::string_view data) {
  // An empty job is refused before the type, whatever the type says.
  if (data.empty()) return base::Error("empty print data");

  const std::string type = base::toLower(target.ConnType);
  if (type == "lan" || type == "wifi" || type == "network") return printLAN(target, data);
  if (type == "usb") return printUSB(target, data);
  if (type == "bt" || type == "bluetooth") {
    return base::Error("bluetooth printing is not supported yet; use LAN or USB");
  }
  return base::Error("unsupported conn_type: " + target.ConnType);
}

}  // namespace printagent::printer
