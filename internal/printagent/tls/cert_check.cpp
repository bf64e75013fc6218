// Questions about an existing server certificate: its names and its expiry.
#include <openssl/err.h>

#include <algorithm>

#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/ip.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {

namespace {

struct CertificateNames {
  std::vector<std::string> dnsNames;
  std::vector<IPAddress> ips;
};

CertificateNames namesOf(X509* cert) {
  CertificateNames out;
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();  // a damaged extension simply names nothing
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    const std::string bytes = asn1Bytes(value);
    if (type == GEN_DNS) out.dnsNames.push_back(bytes);
    if (type == GEN_IPADD) out.ips.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

bool covers(const CertificateNames& have, std::string_view wanted) {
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

  const CertificateNames have = namesOf(cert->get());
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
