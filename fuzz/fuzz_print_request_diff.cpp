// The one-pass print request decoder against the nlohmann-based decoder it
// replaced: on every input both must agree, ok or "invalid json", field by
// field. The old decoder refused unpaired surrogate escapes and invalid
// UTF-8 that the new one turns into U+FFFD, so it reads a repaired copy of
// the input in which those were already replaced.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oracle/print_request_v1.h"
#include "printagent/base/unicode.h"
#include "printagent/app/base64.h"
#include "printagent/app/print_request.h"

namespace {

// Its own hex reading, not the product's: a fault there must not hide on both sides.
bool hex4(std::string_view s, std::size_t at, char32_t& value) {
  if (at + 4 > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    int h;
    if (c >= '0' && c <= '9') h = c - '0';
    else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    else return false;
    value = (value << 4) | static_cast<char32_t>(h);
  }
  return true;
}

// Every byte that does not start a UTF-8 character becomes U+FFFD.
std::string replaceInvalidUtf8(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const printagent::base::Rune r = printagent::base::decodeRune(body, i);
    if (r.width == 1 && r.value == printagent::base::kReplacementChar) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(body.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

// Inside strings, every \u escape of a surrogate half that is not part of
// a high-low pair becomes \ufffd.
std::string replaceUnpairedSurrogates(std::string_view s) {
  auto isHigh = [](char32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto isLow = [](char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!inString || c != '\\' || i + 1 >= s.size()) {
      if (c == '"') inString = !inString;
      out += c;
      ++i;
      continue;
    }
    char32_t unit;
    if (s[i + 1] != 'u' || !hex4(s, i + 2, unit)) {
      out.append(s.substr(i, 2));  // another escape, good or bad
      i += 2;
      continue;
    }
    char32_t low;
    if (isHigh(unit) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hex4(s, i + 8, low) &&
        isLow(low)) {
      out.append(s.substr(i, 12));
      i += 12;
    } else {
      out += isHigh(unit) || isLow(unit) ? std::string_view("\\ufffd") : s.substr(i, 6);
      i += 6;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto want = printagent::oracle::decodePrintRequestV1(replaceUnpairedSurrogates(replaceInvalidUtf8(input)));
  std::string body(input);
  const auto got = printagent::app::decodePrintRequest(body);
  if (got.ok() != want.ok()) std::abort();
  if (!got.ok()) return 0;
  if (got->ConnType != want->ConnType || got->Address != want->Address || got->Port != want->Port ||
      got->PrinterName != want->PrinterName || got->DataBase64 != want->DataBase64 ||
      got->PaperWidth != want->PaperWidth || got->ShopName != want->ShopName ||
      got->QueueSeconds != want->QueueSeconds) {
    std::abort();
  }
  // The job decoded in place over the body matches a decode into a new string.
  const std::string_view text = got->DataBase64;
  if (text.empty()) return 0;
  char* job = body.data() + (text.data() - body.data());
  const auto n = printagent::app::decodeBase64To(text, job);
  const auto copy = printagent::app::decodeBase64(want->DataBase64);
  if (n.has_value() != copy.has_value()) std::abort();
  if (n && std::string_view(job, *n) != *copy) std::abort();
  return 0;
}
