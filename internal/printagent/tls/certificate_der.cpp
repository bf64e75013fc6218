#include "printagent/tls/certificate_der.h"

#include "printagent/tls/internal.h"

namespace printagent::tls {

base::Result<std::string> certificatePEMToDER(std::string_view pemText) {
  auto cert = certificateFromPEM(pemText, CertBlock::kFirstOfType, "no certificate PEM block");
  if (!cert.ok()) return cert.error();
  return certificateDER(cert->get());
}

}  // namespace printagent::tls
