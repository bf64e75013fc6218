// Package-internal operations of the TLS directory, shared by its files and
// its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "printagent/base/error.h"
#include "printagent/tls/openssl.h"
#include "printagent/tls/san.h"

namespace printagent::tls {

inline constexpr int kFileMode = 0600;
inline constexpr int kDirMode = 0700;

// The local CA as held in memory: its private key and parsed certificate.
// key is null when ca-key.pem is encrypted: no pass phrase is ever asked for.
struct Authority {
  PKeyPtr key;
  X509Ptr cert;
};

// True when the CA has its key and the key belongs to its certificate.
bool canSign(const Authority& ca);

// The CA from its two files, or a new one written over both when createNew
// is set, either file is missing, or the key cannot sign for the certificate.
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

// Removes the temporary files our writes leave behind when the process is
// killed before their rename ("cert.pem.tmp-*" and the like); others stay.
void removeStrayTempFiles(const std::string& dir);

// Takes group and other access away from the folder when it is ours (a
// no-op where the platform's folder permissions already are the user's own).
void restrictCertDir(const std::string& dir);

// The first PEM block in text, whatever its label.
struct PEMBlock {
  std::string der;
  bool encrypted = false;  // its headers announce a cipher, or it is encrypted PKCS #8
};
// nullopt when the text holds no PEM block.
std::optional<PEMBlock> firstPEMBlock(std::string_view text);

// Which PEM block of a file holds its certificate.
enum class CertBlock {
  kFirst,       // the first, whatever its label: how the CA and the name check read
  kFirstOfType  // the first "CERTIFICATE" block: how the TLS layer loads cert.pem
};

// The certificate in text: noBlockError when there is no such block, the
// parser's error when its bytes are not one DER certificate.
base::Result<X509Ptr> certificateFromPEM(std::string_view text, CertBlock which, const char* noBlockError);

// The DNS names and IP addresses of the certificate's subject-alternative
// names, in its order (san.cpp). A missing or damaged extension names
// nothing.
ServerNames certificateNames(X509* cert);

// DER encoding and parsing.
base::Result<std::string> certificateDER(X509* cert);
base::Result<X509Ptr> parseCertificate(std::string_view der);
base::Result<std::string> ecPrivateKeyDER(EVP_PKEY* key);  // SEC 1 with curve and public key
base::Result<PKeyPtr> parseECPrivateKey(std::string_view der);

// The roaming configuration folder of the user, empty when unknown.
std::string roamingConfigDir();

}  // namespace printagent::tls
