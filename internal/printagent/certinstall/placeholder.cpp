// Stand-in until the real implementation lands.
#include "printagent/certinstall/certinstall.h"

namespace printagent::certinstall {
std::pair<InstallResult, base::Error> InstallTrustedCert(const std::string&) {
  return {InstallResult{}, base::Error("not implemented")};
}
}  // namespace printagent::certinstall
