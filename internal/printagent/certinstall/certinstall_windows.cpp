// The Windows trusted root stores, written through the system's certutil.exe.
#include "printagent/certinstall/internal.h"

namespace printagent::certinstall {

Outcome addCertStore(const std::string& certPath, bool currentUser) {
  return runStoreCommand(certutilAddStore(certPath, currentUser));
}

}  // namespace printagent::certinstall
