#include "printagent/tls/san.h"

#include <openssl/err.h>

#include <algorithm>

#include "printagent/base/strings.h"
#include "printagent/tls/internal.h"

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

ServerNames certificateNames(X509* cert) {
  ServerNames out;
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();  // a damaged extension simply names nothing
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    int type = 0;
    const auto* value =
        static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), i), &type));
    const std::string bytes = asn1Bytes(value);
    if (type == GEN_DNS) out.dnsNames.push_back(bytes);
    if (type == GEN_IPADD) out.ips.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace printagent::tls
