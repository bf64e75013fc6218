// The PEM files of the TLS directory.
#include <openssl/err.h>
#include <openssl/pem.h>

#include "printagent/base/files.h"
#include "printagent/tls/internal.h"

namespace printagent::tls {

namespace {

base::Result<std::string> encodePEM(const char* label, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return opensslError("pem: encode");
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  if (PEM_write_bio(bio.get(), label, "", data, static_cast<long>(der.size())) <= 0) {
    return opensslError("pem: encode");
  }
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<std::size_t>(len));
}

base::Error writePEM(const std::string& path, const char* label, std::string_view der) {
  auto pem = encodePEM(label, der);
  if (!pem.ok()) return pem.error();
  return base::writeFileAtomic(path, *pem, kFileMode);
}

}  // namespace

base::Error writePEMCert(const std::string& path, std::string_view der) { return writePEM(path, "CERTIFICATE", der); }

base::Error writeECPrivateKey(const std::string& path, EVP_PKEY* key) {
  auto der = ecPrivateKeyDER(key);
  if (!der.ok()) return der.error();
  return writePEM(path, "EC PRIVATE KEY", *der);
}

bool fileExists(const std::string& path) { return base::isRegularPath(path); }

std::optional<std::string> firstPEMBlock(std::string_view text) {
  BioPtr bio = memoryBio(text);
  if (!bio) return std::nullopt;
  char* label = nullptr;
  char* headers = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool found = PEM_read_bio(bio.get(), &label, &headers, &data, &len) == 1;
  std::optional<std::string> block;
  if (found) block.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(label);
  OPENSSL_free(headers);
  OPENSSL_free(data);
  ERR_clear_error();  // "no start line" is an answer here, not a failure to report later
  return block;
}

}  // namespace printagent::tls
