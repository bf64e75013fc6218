#include "printagent/tls/san.h"

#include <algorithm>

#include "printagent/base/strings.h"

namespace printagent::tls {

void appendUniqueIP(std::vector<IPAddress>& list, const IPAddress& ip) {
  const bool present = std::any_of(list.begin(), list.end(), [&](const IPAddress& have) { return sameIP(have, ip); });
  if (!present) list.push_back(ip);
}

void appendUniqueString(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

ServerNames serverNames(const std::vector<std::string>& wanted) {
  ServerNames names;
  names.dnsNames = {"localhost"};
  names.ips = {IPAddress{127, 0, 0, 1}, *parseIP("::1")};
  for (const std::string& entry : wanted) {
    const std::string_view name = base::trimSpace(entry);
    if (name.empty()) continue;
    if (const auto ip = parseIP(name)) {
      appendUniqueIP(names.ips, *ip);
    } else {
      appendUniqueString(names.dnsNames, name);
    }
  }
  return names;
}

}  // namespace printagent::tls
