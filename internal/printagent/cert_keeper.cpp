#include "printagent/cert_keeper.h"

#include <algorithm>
#include <utility>

#include "printagent/base/address.h"
#include "printagent/base/log.h"
#include "printagent/base/strings.h"
#include "printagent/tls/names.h"
#include "printagent/tls/served_cert.h"

namespace printagent {

namespace {

bool covers(const tls::ServedCertificate& served, const std::vector<std::string>& addresses) {
  return std::all_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
    return std::find(served.ipv4Addresses.begin(), served.ipv4Addresses.end(), address) !=
           served.ipv4Addresses.end();
  });
}

}  // namespace

base::Result<std::shared_ptr<CertKeeper>> CertKeeper::start(CertKeeperOptions options, const tls::CertPaths& certs,
                                                            std::shared_ptr<ssl::context> loaded) {
  auto context = loaded ? base::Result<std::shared_ptr<ssl::context>>(std::move(loaded))
                        : httpserver::loadServerTLS(certs.certFile, certs.keyFile);
  if (!context.ok()) return context.error();
  auto served = tls::describeServedCertificate(certs.certFile, certs.caFile);
  if (!served.ok()) return served.error();
  if (!options.lanAddresses) options.lanAddresses = tls::LocalIPv4SANs;
  return std::shared_ptr<CertKeeper>(
      new CertKeeper(std::move(options), std::make_shared<httpserver::TLSContextHolder>(std::move(*context)),
                     std::make_shared<const tls::ServedCertificate>(std::move(*served))));
}

CertKeeper::CertKeeper(CertKeeperOptions options, std::shared_ptr<httpserver::TLSContextHolder> context,
                       std::shared_ptr<const tls::ServedCertificate> served)
    : options_(std::move(options)), context_(std::move(context)), served_(std::move(served)) {
  // Bound to one address, the certificate names stay what they were at start.
  if (base::bindsAllInterfaces(options_.bindHost)) thread_ = std::thread([this] { run(); });
}

CertKeeper::~CertKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const tls::ServedCertificate> CertKeeper::current() const {
  std::lock_guard lock(mutex_);
  return served_;
}

void CertKeeper::checkSoon() {
  {
    std::lock_guard lock(mutex_);
    checkAsked_ = true;
  }
  wake_.notify_all();
}

void CertKeeper::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.interval, [this] { return stopping_ || checkAsked_; });
    if (stopping_) break;
    checkAsked_ = false;  // asks that come during the check bring one more
    lock.unlock();
    check();
    lock.lock();
  }
}

void CertKeeper::check() {
  const std::vector<std::string> lan = options_.lanAddresses();
  if (covers(*current(), lan)) return;

  // The same names as at start: the extra names, then the LAN addresses.
  std::vector<std::string> names = base::splitCommaList(options_.extraNames);
  names.insert(names.end(), lan.begin(), lan.end());
  if (names == failedNames_) return;  // already logged; retried when the addresses change

  base::logLine("[marvek-print] LAN IP changed, regenerating server TLS cert");
  if (const base::Error err = renew(names)) {
    base::logf("[marvek-print] renew server TLS cert: %s", err.c_str());
    failedNames_ = std::move(names);
    return;
  }
  failedNames_.clear();
}

base::Error CertKeeper::renew(const std::vector<std::string>& names) {
  auto certs = tls::EnsureLocalhostCert(options_.certDir, names, true);
  if (!certs.ok()) return certs.error();
  auto context = httpserver::loadServerTLS(certs->certFile, certs->keyFile);
  if (!context.ok()) return context.error();
  auto served = tls::describeServedCertificate(certs->certFile, certs->caFile);
  if (!served.ok()) return served.error();
  // Served first, then shown: the setup page never offers an address that a
  // new connection would not find in the certificate.
  context_->set(std::move(*context));
  auto shown = std::make_shared<const tls::ServedCertificate>(std::move(*served));
  std::lock_guard lock(mutex_);
  served_ = std::move(shown);
  return {};
}

}  // namespace printagent
