#include "printagent/base/log_field.h"

#include "printagent/base/error.h"
#include "printagent/base/unicode.h"

namespace printagent::base {

namespace {

// The character at text[pos] as it appears in the log.
std::string escaped(std::string_view text, const Rune& r, std::size_t pos) {
  if (r.value == kReplacementChar && r.width == 1) {
    return strformat("\\x%02x", static_cast<unsigned char>(text[pos]));
  }
  switch (r.value) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (r.value < 0x20 || r.value == 0x7F) return strformat("\\x%02x", static_cast<unsigned>(r.value));
  if ((r.value >= 0x80 && r.value < 0xA0) || r.value == 0x2028 || r.value == 0x2029) {
    return strformat("\\u%04x", static_cast<unsigned>(r.value));
  }
  return std::string(text.substr(pos, r.width));
}

}  // namespace

std::string logField(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Rune r = decodeRune(text, pos);
    const std::string piece = escaped(text, r, pos);
    if (out.size() + piece.size() > kLogFieldMaxBytes) break;
    out += piece;
    pos += r.width;
  }
  if (pos < text.size()) out += strformat("\u2026(+%zu bytes)", text.size() - pos);
  return out;
}

}  // namespace printagent::base
