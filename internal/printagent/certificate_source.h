// Where the setup page learns which certificate the agent serves now.
#pragma once

#include <memory>

#include "printagent/tls/served_cert.h"

namespace printagent {

class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  // The certificate new connections get now; null while none is known.
  // Cheap, and never waits for a renewal.
  virtual std::shared_ptr<const tls::ServedCertificate> current() const = 0;
  // Asks for the PC's addresses to be checked against the certificate soon;
  // returns at once.
  virtual void checkSoon() = 0;
};

}  // namespace printagent
