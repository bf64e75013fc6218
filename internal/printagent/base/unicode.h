// UTF-8 walking and UTF-16 conversion. Text passed to Windows is UTF-16; the
// helpers live here so every caller converts the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character: an invalid byte decodes as U+FFFD of width 1.
struct Rune {
  char32_t value;
  std::size_t width;
};
Rune decodeRune(std::string_view text, std::size_t pos);
// UTF-8 of rune into out, which has room for 4 bytes; a surrogate or a value
// past U+10FFFF is written as U+FFFD. The number of bytes written.
std::size_t encodeRune(char32_t rune, char* out);
void appendRune(std::string& out, char32_t rune);

// Unicode white space, as the trimming rules use it.
bool isSpace(char32_t rune);

// UTF-8 to NUL-free UTF-16; a NUL character fails with "invalid argument".
Result<std::u16string> utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace printagent::base
