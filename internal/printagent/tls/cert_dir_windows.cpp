// The TLS folder on Windows: where it is by default, and its permissions.
#include "printagent/base/env.h"
#include "printagent/tls/internal.h"

namespace printagent::tls {

std::string roamingConfigDir() { return base::getEnv("AppData"); }

// Access is decided by the folder's inherited ACL here; there are no mode
// bits to take away.
void restrictCertDir(const std::string&) {}

}  // namespace printagent::tls
