// Stand-ins until the real implementation lands.
#include "printagent/tls/names.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {
base::Result<std::string> DefaultCertDir() { return base::Error("not implemented"); }
base::Result<CertPaths> EnsureLocalhostCert(const std::string&, const std::vector<std::string>&, bool) {
  return base::Error("not implemented");
}
bool CertMissingSANs(const std::string&, const std::vector<std::string>&) { return false; }
std::vector<std::string> LocalIPv4SANs() { return {}; }
std::vector<std::string> parseSANList(std::string_view) { return {}; }
std::vector<std::string> BuildTLSSANs(std::string_view, std::string_view) { return {}; }
ListenURLs BridgeListenURLs(bool, std::string_view, int) { return {}; }
}  // namespace printagent::tls
