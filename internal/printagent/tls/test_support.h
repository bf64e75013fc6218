// Helpers for the TLS tests: reading certificates back through OpenSSL's own
// parsers, and setting environment variables for one test.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "printagent/tls/openssl.h"

#include "tests/support/scoped_env.h"

namespace printagent::tls::testing {

// The first certificate of a PEM file, read by OpenSSL; null when there is none.
X509Ptr readCertFile(const std::string& path);
// The private key of a PEM file, read by OpenSSL (any encoding); null when none.
PKeyPtr readKeyFile(const std::string& path);

// SAN entries in certificate order: "DNS:name", "IPv4:a.b.c.d" (4 octets),
// "IPv6:text" (16 octets).
std::vector<std::string> sanEntries(X509* cert);

// NIDs of the certificate's extensions in order.
std::vector<int> extensionNids(X509* cert);
bool isCritical(X509* cert, int nid);

std::string serialHex(X509* cert);
std::time_t toTimeT(const ASN1_TIME* time);

// The leftmost 160 bits of SHA-256 over the subject public key bit string.
std::string sha256KeyId(X509* cert);

// The whole file, or empty when unreadable.
std::string fileBytes(const std::string& path);

using testsupport::ScopedEnv;

}  // namespace printagent::tls::testing
