#include "printagent/tls/openssl.h"

#include <openssl/err.h>

#include <limits>

namespace printagent::tls {

base::Error opensslError(std::string_view context) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string reason;
  if (code == 0) {
    reason = "unknown error";
  } else if (const char* text = ERR_reason_error_string(code)) {
    reason = text;
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  return base::Error(std::string(context) + ": " + reason);
}

BioPtr memoryBio(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string asn1Bytes(const ASN1_STRING* text) {
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

int refusePassPhrase(char*, int, int, void*) { return -1; }

}  // namespace printagent::tls
