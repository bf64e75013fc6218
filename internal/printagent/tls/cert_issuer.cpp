// Whether the server certificate on disk belongs to the CA beside it: a
// start killed between two writes leaves a new CA beside a server
// certificate the old one signed. (The TLS context checks the key.)
#include <openssl/err.h>
#include <openssl/pem.h>

#include "printagent/base/files.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {

bool ServerCertIssuedBy(const std::string& certPath, const std::string& caPath) {
  auto certText = base::readOwnFile(certPath);
  auto caText = base::readOwnFile(caPath);
  if (!certText.ok() || !caText.ok()) return false;
  auto cert = certificateFromPEM(*certText, CertBlock::kFirstOfType, "no certificate PEM block");
  auto ca = certificateFromPEM(*caText, CertBlock::kFirst, "no PEM block");
  const bool signedByCA = cert.ok() && ca.ok() && X509_verify(cert->get(), X509_get0_pubkey(ca->get())) == 1;
  ERR_clear_error();
  return signedByCA;
}

}  // namespace printagent::tls
