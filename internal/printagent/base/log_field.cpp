#include "printagent/base/log_field.h"

#include <cstdint>

#include "printagent/base/error.h"
#include "printagent/base/unicode.h"

namespace printagent::base {

namespace {

// Bidi controls and zero-width characters: raw in a log they reorder or
// hide what a reader sees around them.
bool isFormatCharacter(std::uint32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF;
}

// The character at text[pos] as it appears in the log; inside quotes the
// quote and the backslash are escaped too, so the value's end is certain.
std::string escaped(std::string_view text, const Rune& r, std::size_t pos, bool quoted) {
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
    case '"':
      if (quoted) return "\\\"";
      break;
    case '\\':
      if (quoted) return "\\\\";
      break;
    default:
      break;
  }
  if (r.value < 0x20 || r.value == 0x7F) return strformat("\\x%02x", static_cast<unsigned>(r.value));
  if ((r.value >= 0x80 && r.value < 0xA0) || r.value == 0x2028 || r.value == 0x2029 || isFormatCharacter(r.value)) {
    return strformat("\\u%04x", static_cast<unsigned>(r.value));
  }
  return std::string(text.substr(pos, r.width));
}

// Appends text[pos...] piece by piece while out stays within maxBytes;
// returns where it stopped.
template <class Piece>
std::size_t appendWithin(std::string& out, std::string_view text, std::size_t maxBytes, Piece piece) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Rune r = decodeRune(text, pos);
    const std::string p = piece(r, pos);
    if (out.size() + p.size() > maxBytes) break;
    out += p;
    pos += r.width;
  }
  return pos;
}

std::string leftOut(std::size_t bytes) { return strformat("\u2026(+%zu bytes)", bytes); }

}  // namespace

std::string logField(std::string_view text) {
  const bool quoted = text.find_first_of(" =\"") != std::string_view::npos;
  std::string out;
  const std::size_t pos = appendWithin(out, text, kLogFieldMaxBytes, [&](const Rune& r, std::size_t at) {
    return escaped(text, r, at, quoted);
  });
  if (pos < text.size()) out += leftOut(text.size() - pos);
  return quoted ? "\"" + out + "\"" : out;
}

std::string cutField(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string out;
  const std::size_t pos = appendWithin(out, text, maxBytes, [&](const Rune& r, std::size_t at) {
    return std::string(text.substr(at, r.width));
  });
  return out + leftOut(text.size() - pos);
}

}  // namespace printagent::base
