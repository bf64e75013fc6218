// The local CA: loaded from its two files or made anew.
#include <chrono>

#include "printagent/base/files.h"
#include "printagent/tls/cert_builder.h"
#include "printagent/tls/internal.h"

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
  if (base::Error err = addKeyUsage(x, {KeyUsage::kCertSign, KeyUsage::kCRLSign})) return err;
  if (base::Error err = addBasicConstraints(x, true)) return err;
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

  if (base::Error err = writePEMCert(certPath, *der)) return err;
  if (base::Error err = writeECPrivateKey(keyPath, key->get())) return err;

  // Hand back the certificate as a reader of ca.pem would see it.
  auto parsed = parseCertificate(*der);
  if (!parsed.ok()) return parsed.error();
  return Authority{std::move(*key), std::move(*parsed)};
}

}  // namespace

base::Result<Authority> loadOrCreateCA(const std::string& keyPath, const std::string& certPath, bool createNew) {
  if (!createNew && fileExists(keyPath) && fileExists(certPath)) return loadCA(keyPath, certPath);
  return createCA(keyPath, certPath);
}

base::Result<Authority> loadCA(const std::string& keyPath, const std::string& certPath) {
  auto keyText = base::readFile(keyPath);
  if (!keyText.ok()) return keyText.error();
  const auto keyDER = firstPEMBlock(*keyText);
  if (!keyDER) return base::Error("invalid CA key pem");
  auto key = parseECPrivateKey(*keyDER);
  if (!key.ok()) return key.error();

  auto certText = base::readFile(certPath);
  if (!certText.ok()) return certText.error();
  const auto certDER = firstPEMBlock(*certText);
  if (!certDER) return base::Error("invalid CA cert pem");
  auto cert = parseCertificate(*certDER);
  if (!cert.ok()) return cert.error();

  return Authority{std::move(*key), std::move(*cert)};
}

}  // namespace printagent::tls
