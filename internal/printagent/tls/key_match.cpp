// Whether the server files on disk belong together: a start killed between
// two writes leaves a key beside a certificate it does not belong to, or a
// new CA beside a server certificate the old one signed.
#include <openssl/err.h>
#include <openssl/pem.h>

#include "printagent/base/files.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {

bool ServerKeyMatches(const std::string& certPath, const std::string& keyPath) {
  auto certText = base::readFile(certPath);
  auto keyText = base::readFile(keyPath);
  if (!certText.ok() || !keyText.ok()) return false;
  auto cert = certificateFromPEM(*certText, CertBlock::kFirstOfType, "no certificate PEM block");
  BioPtr keyBio = memoryBio(*keyText);
  if (!cert.ok() || !keyBio) return false;
  // Any encoding the TLS layer would load; an encrypted key fails here
  // instead of asking for its pass phrase.
  PKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassPhrase, nullptr));
  const bool matches = key && X509_check_private_key(cert->get(), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

bool ServerCertIssuedBy(const std::string& certPath, const std::string& caPath) {
  auto certText = base::readFile(certPath);
  auto caText = base::readFile(caPath);
  if (!certText.ok() || !caText.ok()) return false;
  auto cert = certificateFromPEM(*certText, CertBlock::kFirstOfType, "no certificate PEM block");
  auto ca = certificateFromPEM(*caText, CertBlock::kFirst, "no PEM block");
  const bool signedByCA = cert.ok() && ca.ok() && X509_verify(cert->get(), X509_get0_pubkey(ca->get())) == 1;
  ERR_clear_error();
  return signedByCA;
}

}  // namespace printagent::tls
