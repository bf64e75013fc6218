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

// Whether dir may hold our CA and keys. On Linux it must be this user's own
// folder that neither group nor others may write, and each of the four
// files present a regular file of this user, not a symbolic link:
// otherwise another local user could plant a CA we sign with and offer to
// tablets, or make /ca.pem serve any file we can read. The error names the
// folder and the fix. A folder that does not exist yet passes (it is made
// with mode 0700). On Windows the per-user folder's ACL decides: no error.
base::Error CheckCertDir(const std::string& dir);

// Makes sure the CA and a server certificate for the names exist in dir;
// refuses a dir that CheckCertDir refuses.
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
