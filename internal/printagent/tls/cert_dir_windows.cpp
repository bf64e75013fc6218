// The TLS folder on Windows: where it is by default, and its permissions.
#include "printagent/base/env.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {

std::string roamingConfigDir() { return base::getEnv("AppData"); }

// Access is decided by the folder's inherited ACL here; there are no mode
// bits to take away.
void restrictCertDir(const std::string&) {}

// The folder lies in the user's own profile, whose ACL keeps other users out.
base::Error CheckCertDir(const std::string&) { return {}; }

}  // namespace printagent::tls
