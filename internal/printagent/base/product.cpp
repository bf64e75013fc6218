#include "printagent/base/product.h"

#include "printagent/base/env.h"

namespace printagent::base {

std::string agentLogPath() {
  const std::string dir = agentLogDir();
  return dir.empty() ? std::string() : joinPath(dir, "agent.log");
}

}  // namespace printagent::base
