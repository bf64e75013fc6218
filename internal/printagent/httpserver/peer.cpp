/*
 * Derives the key a peer is counted under, unmapping first because zeroing bytes 8 to 15 would
 * turn every IPv4-mapped address into ::.
 */
#include "printagent/httpserver/peer.h"

#include <algorithm>

namespace printagent::httpserver {

net::ip::address peerKey(const net::ip::address& address) {
  const net::ip::address a = base::unmapped(address);
  if (a.is_v4()) return a;
  net::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes);
}

}  // namespace printagent::httpserver
