// The name list for the server certificate and the URLs the agent listens on.
#include "printagent/tls/names.h"

#include "printagent/base/error.h"
#include "printagent/base/strings.h"
#include "printagent/tls/interfaces.h"

namespace printagent::tls {

namespace {
// Only the exact wildcard brings in the LAN addresses.
bool listensOnAllInterfaces(std::string_view bindHost) { return base::trimSpace(bindHost) == "0.0.0.0"; }
}  // namespace

std::vector<std::string> LocalIPv4SANs() {
  auto interfaces = systemInterfaces();
  if (!interfaces.ok()) return {};
  return selectLANIPv4(*interfaces);
}

std::vector<std::string> parseSANList(std::string_view extraNames) {
  std::vector<std::string> out;
  if (base::trimSpace(extraNames).empty()) return out;
  for (const std::string& piece : base::split(extraNames, ',')) {
    const std::string_view name = base::trimSpace(piece);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> BuildTLSSANs(std::string_view bindHost, std::string_view extraNames) {
  std::vector<std::string> names = parseSANList(extraNames);
  if (listensOnAllInterfaces(bindHost)) {
    const std::vector<std::string> lan = LocalIPv4SANs();
    names.insert(names.end(), lan.begin(), lan.end());
  }
  return names;
}

ListenURLs BridgeListenURLs(bool tlsOn, std::string_view bindHost, int port) {
  const char* scheme = tlsOn ? "https" : "http";
  ListenURLs urls;
  urls.local = base::strformat("%s://127.0.0.1:%d", scheme, port);
  if (listensOnAllInterfaces(bindHost)) {
    for (const std::string& address : LocalIPv4SANs()) {
      urls.lan.push_back(base::strformat("%s://%s:%d", scheme, address.c_str(), port));
    }
  }
  return urls;
}

}  // namespace printagent::tls
