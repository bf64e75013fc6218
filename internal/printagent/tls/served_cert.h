// What a device setting up trust is shown of the certificates the agent
// serves: the addresses the server certificate covers and the CA's
// fingerprint, to compare on the device before trusting it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "printagent/base/error.h"

namespace printagent::tls {

struct ServedCertificate {
  std::vector<std::string> ipv4Addresses;  // the server certificate's IPv4 names, dotted, in its order
  std::string caFingerprint;               // SHA-256 of the CA certificate: "AB:CD:..."
  std::string caDER;                       // the CA certificate
};

// Reads the server certificate and the CA certificate (first PEM block of
// each); an error when either cannot be read or parsed.
base::Result<ServedCertificate> describeServedCertificate(const std::string& certFile, const std::string& caFile);

// SHA-256 of der as upper-case hex pairs joined by colons, the form
// `openssl x509 -fingerprint -sha256` prints.
std::string sha256Fingerprint(std::string_view der);

}  // namespace printagent::tls
