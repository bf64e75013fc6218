// A value that came from a request, made safe to put into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace printagent::base {

// Longest a field may grow in the log, escapes included.
inline constexpr std::size_t kLogFieldMaxBytes = 256;

// The text with every character that could end or forge a line, or drive a
// terminal, escaped: \n, \r, \t; \xHH for the other C0 bytes, DEL and bytes
// that are not UTF-8; \uXXXX for C1 and U+2028/U+2029. Longer than
// kLogFieldMaxBytes, it is cut on a character boundary and ends in
// "…(+N bytes)", N counting the request's bytes left out.
std::string logField(std::string_view text);

}  // namespace printagent::base
