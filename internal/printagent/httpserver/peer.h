// How the limits tell peers apart. This PC has reserves of its own; a LAN
// peer is counted under an address it cannot multiply, so one device gets
// one share however many addresses it takes.
#pragma once

#include "printagent/base/address.h"
#include "printagent/base/asio.h"

namespace printagent::httpserver {

// The address a peer is counted under: an IPv4 address as it is (also when
// it comes IPv4-mapped), an IPv6 address by its /64. Within its /64 a
// device may take any number of addresses (privacy addresses, or simply
// more), so nothing smaller can stand for one device.
net::ip::address peerKey(const net::ip::address& address);

// A connection's peer as the per-peer limits see it.
struct Peer {
  net::ip::address key;
  bool thisPC = false;  // base::isThisPC: every other address, 127.0.0.2 included, is a LAN peer

  static Peer of(const net::ip::address& address) { return {peerKey(address), base::isThisPC(address)}; }
};

}  // namespace printagent::httpserver
