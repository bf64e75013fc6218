// The names the server certificate carries: DNS names and IP addresses,
// each kept once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "printagent/tls/ip.h"

namespace printagent::tls {

// Appends ip unless an equal address (by address, not text) is present.
void appendUniqueIP(std::vector<IPAddress>& list, const IPAddress& ip);

// Appends text unless an entry with exactly the same bytes is present.
void appendUniqueString(std::vector<std::string>& list, std::string_view text);

struct ServerNames {
  std::vector<std::string> dnsNames;  // in the certificate first
  std::vector<IPAddress> ips;         // then these
};

// localhost, 127.0.0.1 and ::1, then each wanted name: trimmed, empties
// skipped, addresses among the IPs and everything else among the DNS names.
ServerNames serverNames(const std::vector<std::string>& wanted);

}  // namespace printagent::tls
