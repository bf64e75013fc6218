#include "printagent/base/env.h"
#include "printagent/base/product.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {

namespace {

// The installer keeps the TLS files beside agent.log; an agent started by hand
// must serve that CA, which every browser and tablet of the shop trusts, not
// make a second one in the roaming folder.
std::string installedCertDir() {
  const std::string dir = base::agentLogDir();
  if (dir.empty()) return {};
  if (!fileExists(base::joinPath(dir, "ca.pem")) || !fileExists(base::joinPath(dir, "ca-key.pem"))) return {};
  return dir;
}

}  // namespace

base::Result<std::string> DefaultCertDir() {
  if (std::string installed = installedCertDir(); !installed.empty()) return installed;
  const std::string config = roamingConfigDir();
  if (config.empty()) return base::Error("%AppData% is not defined");
  return base::joinPath(config, base::kProductDirName);
}

}  // namespace printagent::tls
