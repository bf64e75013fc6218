#include "printagent/tls/served_cert.h"

#include <openssl/sha.h>

#include "printagent/base/files.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/ip.h"

namespace printagent::tls {

namespace {

base::Result<X509Ptr> readCertificate(const std::string& path) {
  auto text = base::readOwnFile(path);
  if (!text.ok()) return text.error();
  auto cert = certificateFromPEM(*text, CertBlock::kFirst, "no PEM block");
  if (!cert.ok()) return base::Error::wrap("x509: read certificate " + path, cert.error());
  return cert;
}

std::vector<std::string> ipv4Names(X509* cert) {
  std::vector<std::string> out;
  for (const IPAddress& ip : certificateNames(cert).ips) {
    if (const auto v4 = ipv4Of(ip)) out.push_back(formatIPv4(*v4));
  }
  return out;
}

}  // namespace

std::string sha256Fingerprint(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(sizeof digest * 3);
  for (const unsigned char byte : digest) {
    if (!out.empty()) out += ':';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

base::Result<ServedCertificate> describeServedCertificate(const std::string& certFile, const std::string& caFile) {
  auto server = readCertificate(certFile);
  if (!server.ok()) return server.error();
  auto ca = readCertificate(caFile);
  if (!ca.ok()) return ca.error();
  auto caDER = certificateDER(ca->get());
  if (!caDER.ok()) return caDER.error();
  ServedCertificate out;
  out.ipv4Addresses = ipv4Names(server->get());
  out.caFingerprint = sha256Fingerprint(*caDER);
  out.caDER = std::move(*caDER);
  return out;
}

}  // namespace printagent::tls
