// The Linux trust stores, which tests point into a temp folder.
#pragma once

#include <string>

#include "printagent/certinstall/internal.h"

namespace printagent::certinstall {

struct TrustStores {
  std::string machineCertDir;  // read by update-ca-certificates
  std::string nssDb;           // the user's NSS database (Chromium, Firefox); empty without HOME
};
TrustStores systemTrustStores();

// Machine: the certificate copied into machineCertDir, then
// update-ca-certificates. User: certutil -A into the NSS database, created
// first when missing. addCertStore does this with systemTrustStores().
Outcome addCertStoreAt(const std::string& certPath, bool currentUser, const TrustStores& stores);

}  // namespace printagent::certinstall
