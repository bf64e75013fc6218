/*
 * Splits "host:port" texts and sorts IP addresses into kinds. splitHostPort finds the colon that
 * starts the port and leaves the digits to parsePort, so a fault in the shape is reported with the
 * whole address and a bad port with the port text alone. Both address-kind checks go through
 * unmapped first, so an IPv4-mapped address gets the same answer as its plain IPv4 form.
 */
#include "printagent/base/address.h"

#include "printagent/base/strings.h"

namespace printagent::base {

namespace {

Error addressError(std::string_view address, const char* what) {
  return errorf("address %.*s: %s", int(address.size()), address.data(), what);
}

Result<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  bool valid = !text.empty();
  for (const char c : text) {
    valid = valid && c >= '0' && c <= '9';
    if (!valid) break;
    // The range is checked after each digit, so value is at most 65535 here and the product cannot
    // overflow, however long the text is.
    value = value * 10 + unsigned(c - '0');
    valid = value <= 65535;
  }
  if (!valid) return addressError(text, "invalid port");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return addressError(address, "missing port in address");
    // For "[::1]:9110" close is 4, so the host is the 3 characters from 1 and the port starts at
    // 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return addressError(address, "missing port in address");
    host = address.substr(0, colon);
    // A colon left of the last one makes the split ambiguous: "::1:9110" would give the host
    // "::1".
    if (host.find(':') != std::string_view::npos) return addressError(address, "too many colons in address");
    port = address.substr(colon + 1);
  }
  const Result<std::uint16_t> number = parsePort(port);
  if (!number.ok()) return number.error();
  return HostPort{std::string(host), *number};
}

net::ip::address unmapped(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool isThisPC(const net::ip::address& address) {
  const net::ip::address a = unmapped(address);
  if (a.is_v6()) return a.to_v6().is_loopback();
  return a.to_v4() == net::ip::address_v4::loopback();
}

bool isLinkLocal(const net::ip::address& address) {
  const net::ip::address a = unmapped(address);
  if (a.is_v6()) return a.to_v6().is_link_local();
  return (a.to_v4().to_uint() >> 16) == 0xA9FE;  // 169.254
}

bool bindsAllInterfaces(std::string_view bindHost) { return trimSpace(bindHost) == "0.0.0.0"; }

}  // namespace printagent::base
