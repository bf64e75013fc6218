#include "printagent/print_target.h"

#include "printagent/base/strings.h"

namespace printagent {

printer::Target targetOf(const printRequest& req) {
  printer::Target target;
  target.ConnType = base::toLower(base::trimSpace(req.ConnType));
  if (target.ConnType.empty()) target.ConnType = "lan";
  target.Address = std::string(base::trimSpace(req.Address));
  target.PrinterName = std::string(base::trimSpace(req.PrinterName));
  target.Port = req.Port;
  return target;
}

}  // namespace printagent
