// Interfaces from getifaddrs: one entry per interface name, in the order the
// names first appear, with its IPv4 and IPv6 addresses.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "printagent/base/files.h"
#include "printagent/tls/interfaces.h"

namespace printagent::tls {

namespace {

using IfAddrsPtr = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

NetInterface& interfaceNamed(std::vector<NetInterface>& list, const ifaddrs& entry) {
  auto it = std::find_if(list.begin(), list.end(), [&](const NetInterface& i) { return i.name == entry.ifa_name; });
  if (it != list.end()) return *it;
  NetInterface& added = list.emplace_back();
  added.name = entry.ifa_name;
  added.up = (entry.ifa_flags & IFF_UP) != 0;
  added.loopback = (entry.ifa_flags & IFF_LOOPBACK) != 0;
  return added;
}

std::vector<unsigned char> addressBytes(const sockaddr* addr) {
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    return {bytes, bytes + 4};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
    return {bytes, bytes + 16};
  }
  return {};  // link-layer and other families carry no IP address
}

}  // namespace

base::Result<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return base::Error("getifaddrs: " + base::errnoText(errno));
  const IfAddrsPtr all(raw, &freeifaddrs);

  std::vector<NetInterface> interfaces;
  for (const ifaddrs* entry = all.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetInterface& iface = interfaceNamed(interfaces, *entry);
    std::vector<unsigned char> ip = addressBytes(entry->ifa_addr);
    if (ip.empty()) continue;
    iface.addresses.push_back({std::move(ip), entry->ifa_netmask != nullptr});
  }
  return interfaces;
}

}  // namespace printagent::tls
