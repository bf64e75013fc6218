// The local CA and the server certificate in the TLS directory.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "printagent/base/error.h"

namespace printagent::tls {

// The paths EnsureLocalhostCert hands back, in this order.
struct CertPaths {
  std::string certFile;  // cert.pem
  std::string keyFile;   // key.pem
  std::string caFile;    // ca.pem
  bool written = false;  // the server pair was made by the call that returned these
};

// The folder of agent.log (<LOCALAPPDATA>\marvek-print-agent, where the
// installer keeps the TLS files) when it holds a CA; else <roaming config
// folder>/marvek-print-agent; "%AppData% is not defined" when neither is known.
base::Result<std::string> DefaultCertDir();

// Makes sure the CA and a server certificate for the names exist in dir.
base::Result<CertPaths> EnsureLocalhostCert(const std::string& dir, const std::vector<std::string>& names,
                                            bool regenerate);

// True when the certificate at certPath lacks one of the names (read only).
// A missing or unreadable file answers false, an unparsable one true.
bool CertMissingSANs(const std::string& certPath, const std::vector<std::string>& names);

// The not-after time of the first PEM certificate in the file; an error when
// the file cannot be read or holds no parsable certificate.
base::Result<std::chrono::system_clock::time_point> CertNotAfter(const std::string& certPath);

// True when both files parse and the CA's key signed the server certificate.
bool ServerCertIssuedBy(const std::string& certPath, const std::string& caPath);

// True when both CA files read but the CA key cannot sign for the CA
// certificate: it belongs to another one (a write cut short) or is
// encrypted. EnsureLocalhostCert replaces such a CA whenever it needs the CA
// (devices must then trust the new one); this lets the caller say so first.
bool CAKeyUnusable(const std::string& caFile, const std::string& caKeyFile);

}  // namespace printagent::tls
