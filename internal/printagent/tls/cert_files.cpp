// The PEM files of the TLS directory.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>

#include "printagent/base/files.h"
#include "printagent/tls/internal.h"

namespace printagent::tls {

namespace {

namespace fs = std::filesystem;

// The four files, and what base::writeFileAtomic puts between a file's name
// and the random part of its temporary file's name.
constexpr const char* kFileNames[] = {"cert.pem", "key.pem", "ca.pem", "ca-key.pem"};
constexpr char kTempInfix[] = ".tmp-";

fs::path utf8Path(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }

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
  // The folder is synced once after the last file (EnsureLocalhostCert).
  return base::writeFileAtomic(path, *pem, kFileMode, base::FolderSync::byCaller);
}

}  // namespace

base::Error writePEMCert(const std::string& path, std::string_view der) { return writePEM(path, "CERTIFICATE", der); }

base::Error writeECPrivateKey(const std::string& path, EVP_PKEY* key) {
  auto der = ecPrivateKeyDER(key);
  if (!der.ok()) return der.error();
  return writePEM(path, "EC PRIVATE KEY", *der);
}

bool fileExists(const std::string& path) { return base::isRegularPath(path); }

void removeStrayTempFiles(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(utf8Path(dir), ec)) {
    const std::u8string name = entry.path().filename().u8string();
    for (const char* file : kFileNames) {
      const std::string prefix = std::string(file) + kTempInfix;
      if (name.starts_with(std::u8string(prefix.begin(), prefix.end()))) {
        std::error_code ignored;  // one that cannot go does no harm beyond its space
        fs::remove(entry.path(), ignored);
      }
    }
  }
}

std::optional<PEMBlock> firstPEMBlock(std::string_view text) {
  BioPtr bio = memoryBio(text);
  if (!bio) return std::nullopt;
  char* label = nullptr;
  char* headers = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<PEMBlock> block;
  if (PEM_read_bio(bio.get(), &label, &headers, &data, &len) == 1) {
    block.emplace();
    block->der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    // "Proc-Type: 4,ENCRYPTED" with its DEK-Info; headers OpenSSL cannot
    // read as plain count as encrypted too, since the bytes may well be.
    EVP_CIPHER_INFO cipher{};
    const bool plainHeaders = PEM_get_EVP_CIPHER_INFO(headers, &cipher) == 1 && cipher.cipher == nullptr;
    block->encrypted = !plainHeaders || std::string_view(label) == PEM_STRING_PKCS8;
  }
  OPENSSL_free(label);
  OPENSSL_free(headers);
  OPENSSL_free(data);
  ERR_clear_error();  // "no start line" is an answer here, not a failure to report later
  return block;
}

base::Result<X509Ptr> certificateFromPEM(std::string_view text, CertBlock which, const char* noBlockError) {
  if (which == CertBlock::kFirst) {
    const auto block = firstPEMBlock(text);
    if (!block) return base::Error(noBlockError);
    return parseCertificate(block->der);
  }
  BioPtr bio = memoryBio(text);
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_bytes_read_bio(&data, &len, nullptr, PEM_STRING_X509, bio.get(), refusePassPhrase, nullptr) != 1) {
    ERR_clear_error();
    return base::Error(noBlockError);
  }
  const std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(data);
  return parseCertificate(der);
}

}  // namespace printagent::tls
