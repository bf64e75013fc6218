// The steps that make a certificate, each checked, so the CA and the server
// certificate read like their profiles.
#pragma once

#include <chrono>

#include "printagent/base/error.h"
#include "printagent/tls/openssl.h"
#include "printagent/tls/san.h"

namespace printagent::tls {

// The organisation of both certificates' subjects.
inline constexpr char kOrganisation[] = "Marvek";

// A new ECDSA key on NIST P-256.
base::Result<PKeyPtr> generateKey();

// A serial number of 128 random bits.
base::Result<BignumPtr> randomSerial();

// Version 3, serial, public key and the subject O=<organisation>, CN=<commonName>.
base::Result<X509Ptr> newCertificate(const BIGNUM* serial, EVP_PKEY* publicKey, const char* organisation,
                                     const char* commonName);

// Issuer name copied from the issuer's subject.
base::Error setIssuer(X509* cert, X509* issuer);

// now - 1 hour to now + days exact 24-hour days.
base::Error setValidity(X509* cert, std::chrono::system_clock::time_point now, int days);

// Extensions, each added once, in the order the profiles list them. The
// fixed ones are written as OpenSSL's configuration strings
// ("critical,CA:TRUE"); the three below carry what no such string says.
base::Error addExtension(X509* cert, int nid, const char* value);
base::Error addSubjectAltNames(X509* cert, const ServerNames& names);
base::Error addSubjectKeyId(X509* cert);  // SHA-256 of the public key, leftmost 160 bits
base::Error addAuthorityKeyId(X509* cert, X509* issuer);  // the issuer's SKI, when it has one

// ECDSA with SHA-256.
base::Error signCertificate(X509* cert, EVP_PKEY* signer);

}  // namespace printagent::tls
