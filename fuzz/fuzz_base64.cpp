// The strict base64 decoder: never crashes, decodes in place as into a
// new string, and what it accepts re-encodes
// to the same text minus line breaks, except for the bits of the last
// character that padding leaves unused (they are ignored, not refused).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "printagent/app/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = printagent::app::decodeBase64(text);
  // Decoding in place over the text gives the same outcome.
  std::string inPlace(text);
  const auto inPlaceSize = printagent::app::decodeBase64To(inPlace, inPlace.data());
  if (inPlaceSize.has_value() != decoded.has_value() || (inPlaceSize && inPlace.substr(0, *inPlaceSize) != *decoded)) {
    std::abort();
  }
  if (!decoded) return 0;
  std::string stripped;
  for (char c : text) {
    if (c != '\r' && c != '\n') stripped += c;
  }
  // Clear the unused low bits of the last character before the padding.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t padding = stripped.size() - std::min(stripped.size(), stripped.find_last_not_of('=') + 1);
  if (padding > 0) {
    char& last = stripped[stripped.size() - padding - 1];
    const std::size_t value = kAlphabet.find(last);
    last = kAlphabet[value & (padding == 1 ? ~std::size_t{0x3} : ~std::size_t{0xF})];
  }
  std::string encoded(4 * ((decoded->size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(decoded->data()),
                                static_cast<int>(decoded->size()));
  encoded.resize(static_cast<std::size_t>(n));
  if (encoded != stripped) std::abort();
  return 0;
}
