#include "printagent/base/unicode.h"

namespace printagent::base {

Rune decodeRune(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t value;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  if (pos + need >= s.size()) return {kReplacementChar, 1};  // truncated sequence
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kReplacementChar, 1};
  }
  return {value, need + 1};
}

std::size_t encodeRune(char32_t r, char* out) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  auto byte = [](char32_t v) { return static_cast<char>(v); };
  if (r < 0x80) {
    out[0] = byte(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = byte(0xC0 | (r >> 6));
    out[1] = byte(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = byte(0xE0 | (r >> 12));
    out[1] = byte(0x80 | ((r >> 6) & 0x3F));
    out[2] = byte(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (r >> 18));
  out[1] = byte(0x80 | ((r >> 12) & 0x3F));
  out[2] = byte(0x80 | ((r >> 6) & 0x3F));
  out[3] = byte(0x80 | (r & 0x3F));
  return 4;
}

void appendRune(std::string& out, char32_t r) {
  char bytes[4];
  out.append(bytes, encodeRune(r, bytes));
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

Result<std::u16string> utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decodeRune(text, i);
    i += r.width;
    if (r.value == 0) return Error("invalid argument");
    if (r.value >= 0x10000) {
      const char32_t v = r.value - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(r.value);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacementChar;
    }
    appendRune(out, u);
  }
  return out;
}

}  // namespace printagent::base
