// Package-internal operations of the TLS directory, shared by its files and
// its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "printagent/base/error.h"
#include "printagent/tls/openssl.h"

namespace printagent::tls {

inline constexpr int kFileMode = 0600;
inline constexpr int kDirMode = 0700;

// The local CA as held in memory: its private key and parsed certificate.
struct Authority {
  PKeyPtr key;
  X509Ptr cert;
};

// The CA from its two files, or a new one written over both when createNew
// is set or either file is missing.
base::Result<Authority> loadOrCreateCA(const std::string& keyPath, const std::string& certPath, bool createNew);

// The CA from its files: the first PEM block of each (label not checked), the
// key as SEC 1 ECPrivateKey only. Nothing checks that key and certificate match.
base::Result<Authority> loadCA(const std::string& keyPath, const std::string& certPath);

// One "CERTIFICATE" / "EC PRIVATE KEY" PEM block, written through a temporary
// file and a rename with mode 0600. The key is encoded before the file is touched.
base::Error writePEMCert(const std::string& path, std::string_view der);
base::Error writeECPrivateKey(const std::string& path, EVP_PKEY* key);

// True when the path can be stat'ed and is not a directory.
bool fileExists(const std::string& path);

// The bytes of the first PEM block in text, whatever its label; nullopt when
// there is none.
std::optional<std::string> firstPEMBlock(std::string_view text);

// DER encoding and parsing.
base::Result<std::string> certificateDER(X509* cert);
base::Result<X509Ptr> parseCertificate(std::string_view der);
base::Result<std::string> ecPrivateKeyDER(EVP_PKEY* key);  // SEC 1 with curve and public key
base::Result<PKeyPtr> parseECPrivateKey(std::string_view der);

// The roaming configuration folder of the user, empty when unknown.
std::string roamingConfigDir();

}  // namespace printagent::tls
