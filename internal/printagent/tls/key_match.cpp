// Whether the server key on disk belongs to the server certificate: a start
// killed between writing the two files leaves a pair that cannot serve.
#include <openssl/err.h>
#include <openssl/pem.h>

#include "printagent/base/files.h"
#include "printagent/tls/openssl.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {

bool ServerKeyMatches(const std::string& certPath, const std::string& keyPath) {
  auto certText = base::readFile(certPath);
  auto keyText = base::readFile(keyPath);
  if (!certText.ok() || !keyText.ok()) return false;
  BioPtr certBio = memoryBio(*certText);
  BioPtr keyBio = memoryBio(*keyText);
  if (!certBio || !keyBio) return false;
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  PKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  const bool matches = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

}  // namespace printagent::tls
