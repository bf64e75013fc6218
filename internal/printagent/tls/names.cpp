// The name list for the server certificate and the URLs the agent listens on.
#include "printagent/tls/names.h"

#include "printagent/base/address.h"
#include "printagent/base/error.h"
#include "printagent/base/strings.h"
#include "printagent/tls/interfaces.h"

namespace printagent::tls {

std::vector<std::string> LocalIPv4SANs() {
  auto interfaces = systemInterfaces();
  if (!interfaces.ok()) return {};
  return selectLANIPv4(*interfaces);
}

std::vector<std::string> BuildTLSSANs(std::string_view bindHost, std::string_view extraNames) {
  std::vector<std::string> names = base::splitCommaList(extraNames);
  if (base::bindsAllInterfaces(bindHost)) {
    const std::vector<std::string> lan = LocalIPv4SANs();
    names.insert(names.end(), lan.begin(), lan.end());
  }
  return names;
}

ListenURLs BridgeListenURLs(bool tlsOn, std::string_view bindHost, int port) {
  const char* scheme = tlsOn ? "https" : "http";
  ListenURLs urls;
  urls.local = base::strformat("%s://127.0.0.1:%d", scheme, port);
  if (base::bindsAllInterfaces(bindHost)) {
    for (const std::string& address : LocalIPv4SANs()) {
      urls.lan.push_back(base::strformat("%s://%s:%d", scheme, address.c_str(), port));
    }
  }
  return urls;
}

}  // namespace printagent::tls
