#include "printagent/base/env.h"
#include "printagent/base/product.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {

base::Result<std::string> DefaultCertDir() {
  const std::string config = roamingConfigDir();
  if (config.empty()) return base::Error("%AppData% is not defined");
  return base::joinPath(config, base::kProductDirName);
}

}  // namespace printagent::tls
