// Interfaces from GetAdaptersAddresses: one entry per adapter, with its
// unicast addresses (anycast, multicast and DNS server entries are not asked for).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "printagent/base/windows.h"
#include "printagent/tls/interfaces.h"

namespace printagent::tls {

namespace {

constexpr ULONG kInitialBufferBytes = 15 * 1024;  // enough for most PCs in one call
constexpr int kAttempts = 3;                      // adapters may appear between calls

std::vector<unsigned char> addressBytes(const SOCKADDR* addr) {
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const SOCKADDR_IN*>(addr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    return {bytes, bytes + 4};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(addr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
    return {bytes, bytes + 16};
  }
  return {};
}

NetInterface fromAdapter(const IP_ADAPTER_ADDRESSES& adapter) {
  NetInterface iface;
  iface.name = base::fromWide(adapter.FriendlyName);
  iface.up = adapter.OperStatus == IfOperStatusUp;
  iface.loopback = adapter.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = adapter.FirstUnicastAddress; u != nullptr; u = u->Next) {
    std::vector<unsigned char> ip = addressBytes(u->Address.lpSockaddr);
    if (!ip.empty()) iface.addresses.push_back({std::move(ip), true});
  }
  return iface;
}

}  // namespace

base::Result<std::vector<NetInterface>> systemInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = kInitialBufferBytes;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kAttempts && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,                                                  // IPv4 and IPv6
                              flags,                                                      // unicast only
                              nullptr,                                                    // reserved
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),   // out: adapter list
                              &size);                                                     // in/out: buffer size
  }
  std::vector<NetInterface> interfaces;
  if (rc == ERROR_NO_DATA) return interfaces;
  if (rc != NO_ERROR) return base::Error("get adapter addresses: winapi error #" + std::to_string(rc));
  for (const auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    interfaces.push_back(fromAdapter(*adapter));
  }
  return interfaces;
}

}  // namespace printagent::tls
