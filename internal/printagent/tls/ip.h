// IP addresses as certificates carry them, parsed and compared by address.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printagent::tls {

// 4 bytes for IPv4, 16 for IPv6 (an IPv4-mapped address may come in either form).
using IPAddress = std::vector<unsigned char>;

// Dotted-decimal IPv4 (four parts 0-255, no leading zeros) gives 4 bytes; a
// textual IPv6 address without zone (an IPv4 tail allowed) gives 16. Anything
// else, including surrounding white space, is not an address.
std::optional<IPAddress> parseIP(std::string_view text);

// The IPv4 address of a 4-byte address or of a 16-byte IPv4-mapped one
// (ten zero bytes, two 0xFF bytes, the four IPv4 bytes).
std::optional<std::array<unsigned char, 4>> ipv4Of(const IPAddress& ip);

// The form a certificate carries: IPv4 (also IPv4-mapped) in 4 bytes.
IPAddress certificateForm(const IPAddress& ip);

// Address equality: an IPv4 address equals its IPv4-mapped form.
bool sameIP(const IPAddress& a, const IPAddress& b);

// Dotted decimal, e.g. 192.168.1.20.
std::string formatIPv4(const std::array<unsigned char, 4>& ip);

}  // namespace printagent::tls
