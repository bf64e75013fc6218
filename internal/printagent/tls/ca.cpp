// The local CA: loaded from its two files or made anew.
#include <openssl/err.h>

#include <chrono>

#include "printagent/base/files.h"
#include "printagent/tls/cert_builder.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {

namespace {

constexpr char kCACommonName[] = "Marvek Print Agent Local CA";
constexpr int kCAValidDays = 3650;

base::Result<X509Ptr> buildCACertificate(EVP_PKEY* key, const BIGNUM* serial,
                                         std::chrono::system_clock::time_point now) {
  auto cert = newCertificate(serial, key, kOrganisation, kCACommonName);
  if (!cert.ok()) return cert.error();
  X509* x = cert->get();
  if (base::Error err = setIssuer(x, x)) return err;
  if (base::Error err = setValidity(x, now, kCAValidDays)) return err;
  if (base::Error err = addExtension(x, NID_key_usage, "critical,keyCertSign,cRLSign")) return err;
  if (base::Error err = addExtension(x, NID_basic_constraints, "critical,CA:TRUE")) return err;
  if (base::Error err = addSubjectKeyId(x)) return err;
  if (base::Error err = signCertificate(x, key)) return err;
  return std::move(*cert);
}

base::Result<Authority> createCA(const std::string& keyPath, const std::string& certPath) {
  auto key = generateKey();
  if (!key.ok()) return key.error();
  auto serial = randomSerial();
  if (!serial.ok()) return serial.error();
  auto cert = buildCACertificate(key->get(), serial->get(), std::chrono::system_clock::now());
  if (!cert.ok()) return cert.error();
  auto der = certificateDER(cert->get());
  if (!der.ok()) return der.error();

  // The key first: ca.pem, which devices trust, changes only once the key
  // that signs for it is on disk. A kill between the two leaves the old
  // ca.pem still matching cert.pem, and a key beside it that the next start
  // finds does not belong to it and replaces.
  if (base::Error err = writeECPrivateKey(keyPath, key->get())) return err;
  if (base::Error err = writePEMCert(certPath, *der)) return err;

  // Hand back the certificate as a reader of ca.pem would see it.
  auto parsed = parseCertificate(*der);
  if (!parsed.ok()) return parsed.error();
  return Authority{std::move(*key), std::move(*parsed)};
}

}  // namespace

bool canSign(const Authority& ca) {
  const bool matches = ca.key && X509_check_private_key(ca.cert.get(), ca.key.get()) == 1;
  ERR_clear_error();
  return matches;
}

base::Result<Authority> loadOrCreateCA(const std::string& keyPath, const std::string& certPath, bool createNew) {
  if (!createNew && fileExists(keyPath) && fileExists(certPath)) {
    auto ca = loadCA(keyPath, certPath);
    // A key that belongs to another certificate or is locked behind a pass
    // phrase is as good as lost: only a new CA can sign again.
    if (!ca.ok() || canSign(*ca)) return ca;
  }
  return createCA(keyPath, certPath);
}

base::Result<Authority> loadCA(const std::string& keyPath, const std::string& certPath) {
  auto keyText = base::readOwnFile(keyPath);
  if (!keyText.ok()) return keyText.error();
  const auto keyBlock = firstPEMBlock(*keyText);
  if (!keyBlock) return base::Error("invalid CA key pem");
  PKeyPtr key;
  if (!keyBlock->encrypted) {
    auto parsed = parseECPrivateKey(keyBlock->der);
    if (!parsed.ok()) return parsed.error();
    key = std::move(*parsed);
  }

  auto certText = base::readOwnFile(certPath);
  if (!certText.ok()) return certText.error();
  auto cert = certificateFromPEM(*certText, CertBlock::kFirst, "invalid CA cert pem");
  if (!cert.ok()) return cert.error();

  return Authority{std::move(key), std::move(*cert)};
}

bool CAKeyUnusable(const std::string& caFile, const std::string& caKeyFile) {
  if (!fileExists(caFile) || !fileExists(caKeyFile)) return false;
  auto ca = loadCA(caKeyFile, caFile);
  return ca.ok() && !canSign(*ca);
}

}  // namespace printagent::tls
