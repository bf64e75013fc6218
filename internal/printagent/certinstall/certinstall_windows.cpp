// The Windows trusted root stores, written through certutil.
#include "printagent/certinstall/internal.h"

namespace printagent::certinstall {

Outcome addCertStore(const std::string& certPath, bool currentUser) {
  return runStoreCommand(certutilAddStore(certPath, currentUser));
}

std::pair<InstallResult, base::Error> InstallTrustedCert(const std::string& certPath) {
  return installTrustedCert(certPath, addCertStore);
}

}  // namespace printagent::certinstall
