#include "printagent/httpserver/peer.h"

#include <algorithm>

namespace printagent::httpserver {

namespace {

// The IPv4 address inside an IPv4-mapped IPv6 one, else the address itself.
net::ip::address unmapped(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

bool isThisPC(const net::ip::address& address) {
  const net::ip::address a = unmapped(address);
  if (a.is_v6()) return a.to_v6().is_loopback();
  return a.to_v4() == net::ip::address_v4::loopback();
}

net::ip::address peerKey(const net::ip::address& address) {
  const net::ip::address a = unmapped(address);
  if (a.is_v4()) return a;
  net::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes);
}

}  // namespace printagent::httpserver
