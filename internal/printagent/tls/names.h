// The names the server certificate covers and the URLs the agent listens on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace printagent::tls {

// The PC's LAN IPv4 addresses, enumerated anew on every call.
std::vector<std::string> LocalIPv4SANs();

// The comma-separated extra names (base::splitCommaList), then, when the
// bind listens on every interface (base::bindsAllInterfaces), the LAN
// addresses.
std::vector<std::string> BuildTLSSANs(std::string_view bindHost, std::string_view extraNames);

struct ListenURLs {
  std::string local;             // <scheme>://127.0.0.1:<port>
  std::vector<std::string> lan;  // one per LAN address when bound to 0.0.0.0
};
ListenURLs BridgeListenURLs(bool tlsOn, std::string_view bindHost, int port);

}  // namespace printagent::tls
