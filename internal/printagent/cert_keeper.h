// Keeps the served certificate covering the PC's LAN addresses while the
// agent runs: an address gained after start (DHCP, a second network card, a
// VPN) gets a certificate from the same CA, served to new connections
// without a restart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printagent/base/error.h"
#include "printagent/certificate_source.h"
#include "printagent/httpserver/tls_context.h"
#include "printagent/tls/tls.h"

namespace printagent {

struct CertKeeperOptions {
  std::string certDir;     // the TLS directory the certificates live in
  std::string bindHost;    // as given; only 0.0.0.0 follows the LAN addresses
  std::string extraNames;  // the comma-separated extra names of the certificate
  // The PC's LAN IPv4 addresses, asked anew on every check.
  std::function<std::vector<std::string>()> lanAddresses;  // empty: the system's interfaces
  std::chrono::milliseconds interval = std::chrono::seconds(10);
};

class CertKeeper : public CertificateSource {
 public:
  // Loads the certificate made at start into the TLS context, so a failure
  // shows before anything listens. Checks run on a thread of the keeper's
  // own, and only when bound to all interfaces.
  // `loaded` is a context already made from these files, if any.
  static base::Result<std::shared_ptr<CertKeeper>> start(CertKeeperOptions options, const tls::CertPaths& certs,
                                                         std::shared_ptr<ssl::context> loaded = nullptr);

  // Stops the checks, waiting for one under way.
  ~CertKeeper() override;
  CertKeeper(const CertKeeper&) = delete;
  CertKeeper& operator=(const CertKeeper&) = delete;

  // What new connections handshake with; swapped on renewal.
  std::shared_ptr<const httpserver::TLSContextHolder> tlsContext() const { return context_; }

  std::shared_ptr<const tls::ServedCertificate> current() const override;
  void checkSoon() override;
  // Whether the interfaces are watched at all: only when serving on every
  // interface, as no other address can appear in the certificate.
  bool watching() const { return thread_.joinable(); }

 private:
  CertKeeper(CertKeeperOptions options, std::shared_ptr<httpserver::TLSContextHolder> context,
             std::shared_ptr<const tls::ServedCertificate> served);

  void run();
  // One comparison of the addresses with the served certificate, renewing it
  // when one is missing.
  void check();
  base::Error renew(const std::vector<std::string>& names);

  const CertKeeperOptions options_;
  const std::shared_ptr<httpserver::TLSContextHolder> context_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<const tls::ServedCertificate> served_;  // under mutex_
  bool checkAsked_ = false;                               // under mutex_
  bool stopping_ = false;                                 // under mutex_

  // The keeper thread's own: the names a renewal last failed for, so a
  // lasting failure is logged once rather than every interval.
  std::vector<std::string> failedNames_;
  std::thread thread_;
};

}  // namespace printagent
