// The local CA and the server certificate in the TLS directory.
#pragma once

#include <string>
#include <vector>

#include "printagent/base/error.h"

namespace printagent::tls {

// The paths EnsureLocalhostCert hands back, in this order.
struct CertPaths {
  std::string certFile;  // cert.pem
  std::string keyFile;   // key.pem
  std::string caFile;    // ca.pem
};

// <roaming config folder>/marvek-print-agent; "%AppData% is not defined" when unknown.
base::Result<std::string> DefaultCertDir();

// Makes sure the CA and a server certificate for the names exist in dir.
base::Result<CertPaths> EnsureLocalhostCert(const std::string& dir, const std::vector<std::string>& names,
                                            bool regenerate);

// True when the certificate at certPath lacks one of the names (read only).
bool CertMissingSANs(const std::string& certPath, const std::vector<std::string>& names);

}  // namespace printagent::tls
