// The questions every package asks about a network address, answered once:
// where the port is, whether an address is this PC, link-local, or the
// wildcard that binds every interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "printagent/base/asio.h"
#include "printagent/base/error.h"

namespace printagent::base {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
};

// "host:port" or "[host]:port" (brackets needed for an IPv6 literal). The
// port is decimal digits, 0-65535. Errors read "address <text>: missing
// port in address", "... missing ']' in address", "... too many colons in
// address" (a bare IPv6 literal, or an address that already had a port),
// and "address <port>: invalid port".
Result<HostPort> splitHostPort(std::string_view address);

// An IPv4 address that came in IPv6 form (::ffff:a.b.c.d) as IPv4; any
// other address as it is.
net::ip::address unmapped(const net::ip::address& address);

// This PC itself: 127.0.0.1 and ::1 (also as ::ffff:127.0.0.1). Every other
// address of 127/8 is not: tests and tools use 127.0.0.2 and up to stand
// for a LAN device, and on a shared PC another user's service may listen
// there, so nothing there speaks for this PC's own user.
bool isThisPC(const net::ip::address& address);

// 169.254.0.0/16 or fe80::/10 (an IPv4-mapped address counts as IPv4): an
// address a machine gives itself without a network's say, reachable on one
// link only.
bool isLinkLocal(const net::ip::address& address);

// True for the -bind value that listens on every interface and so brings in
// the LAN addresses: exactly 0.0.0.0, white space around it ignored. "::" or
// a specific address does not.
bool bindsAllInterfaces(std::string_view bindHost);

}  // namespace printagent::base
