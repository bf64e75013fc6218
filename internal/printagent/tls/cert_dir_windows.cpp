// The roaming configuration folder on Windows: %AppData%.
#include "printagent/base/env.h"
#include "printagent/tls/internal.h"

namespace printagent::tls {

std::string roamingConfigDir() { return base::getEnv("AppData"); }

}  // namespace printagent::tls
