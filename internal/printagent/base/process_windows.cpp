#include "printagent/base/process.h"

namespace printagent::base {

CommandOutput runCommand(const std::string&, const std::vector<std::string>&) {
  return {{}, Error("run command: not implemented")};
}

Error startDetached(const std::string&, const std::vector<std::string>&) {
  return Error("start process: not implemented");
}

}  // namespace printagent::base
