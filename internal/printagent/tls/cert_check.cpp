// Questions about an existing server certificate: its names and its expiry.
#include <algorithm>

#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/ip.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {

namespace {

bool covers(const ServerNames& have, std::string_view wanted) {
  if (const auto ip = parseIP(wanted)) {
    return std::any_of(have.ips.begin(), have.ips.end(), [&](const IPAddress& h) { return sameIP(h, *ip); });
  }
  return std::find(have.dnsNames.begin(), have.dnsNames.end(), wanted) != have.dnsNames.end();
}

}  // namespace

bool CertMissingSANs(const std::string& certPath, const std::vector<std::string>& names) {
  if (!fileExists(certPath)) return false;  // EnsureLocalhostCert makes it anyway
  auto text = base::readOwnFile(certPath);
  if (!text.ok()) return false;
  auto cert = certificateFromPEM(*text, CertBlock::kFirst, "no PEM block");
  if (!cert.ok()) return true;

  const ServerNames have = certificateNames(cert->get());
  for (const std::string& entry : names) {
    const std::string_view name = base::trimSpace(entry);
    if (!name.empty() && !covers(have, name)) return true;
  }
  return false;
}

base::Result<std::chrono::system_clock::time_point> CertNotAfter(const std::string& certPath) {
  auto text = base::readOwnFile(certPath);
  if (!text.ok()) return text.error();
  auto cert = certificateFromPEM(*text, CertBlock::kFirstOfType, "no certificate PEM block");
  if (!cert.ok()) return base::Error::wrap("x509: read certificate " + certPath, cert.error());

  // Whole days and seconds since the epoch, free of the local time zone.
  Asn1TimePtr epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0;
  int seconds = 0;
  if (!epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), X509_get0_notAfter(cert->get())) != 1) {
    return opensslError("x509: read not-after time of " + certPath);
  }
  return std::chrono::system_clock::time_point{} + std::chrono::hours(24) * days + std::chrono::seconds(seconds);
}

}  // namespace printagent::tls
