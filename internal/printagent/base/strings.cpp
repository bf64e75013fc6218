#include "printagent/base/strings.h"

#include "printagent/base/error.h"
#include "printagent/base/unicode.h"

namespace printagent::base {

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = decodeRune(s, begin);
    if (!isSpace(r.value)) break;
    begin += r.width;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // step back to the start of the last character
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    const Rune r = decodeRune(s, start);
    if (start + r.width != end || !isSpace(r.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> splitCommaList(std::string_view s) {
  std::vector<std::string> out;
  for (const std::string& piece : split(s, ',')) {
    const std::string_view item = trimSpace(piece);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    const bool invalid = r.value == kReplacementChar && r.width == 1;
    if (invalid) {
      out += strformat("\\x%02x", static_cast<unsigned char>(s[i]));
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (r.value == '\a') {
      out += "\\a";
    } else if (r.value == '\b') {
      out += "\\b";
    } else if (r.value == '\f') {
      out += "\\f";
    } else if (r.value == '\n') {
      out += "\\n";
    } else if (r.value == '\r') {
      out += "\\r";
    } else if (r.value == '\t') {
      out += "\\t";
    } else if (r.value == '\v') {
      out += "\\v";
    } else if (r.value < 0x20 || r.value == 0x7F) {
      out += strformat("\\x%02x", static_cast<unsigned>(r.value));
    } else if (r.value >= 0x80 && r.value < 0xA0) {
      out += strformat("\\u%04x", static_cast<unsigned>(r.value));
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out += '"';
  return out;
}

std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += quote(items[i]);
  }
  out += ']';
  return out;
}

std::string byteText(unsigned char c) {
  if (c == '\'') return "character \"'\"";
  if (c >= 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
  return strformat("byte 0x%02X", c);
}

std::string byteSizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * 1024;
  constexpr std::size_t kGiB = kMiB * 1024;
  if (bytes != 0 && bytes % kGiB == 0) return strformat("%zu GiB", bytes / kGiB);
  if (bytes != 0 && bytes % kMiB == 0) return strformat("%zu MiB", bytes / kMiB);
  if (bytes != 0 && bytes % kKiB == 0) return strformat("%zu KiB", bytes / kKiB);
  return strformat("%zu bytes", bytes);
}

}  // namespace printagent::base
