// A value that came from a request, made safe to put into a log line or an
// error text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace printagent::base {

// Longest a field may grow in the log, escapes included.
inline constexpr std::size_t kLogFieldMaxBytes = 256;

// The text with every character that could end or forge a line, or drive a
// terminal, or reorder or hide what a reader sees, escaped: \n, \r, \t;
// \xHH for the other C0 bytes, DEL and bytes that are not UTF-8; \uXXXX for
// C1, U+2028/U+2029, the bidi controls (U+202A-U+202E, U+2066-U+2069), the
// zero-width characters and marks (U+200B-U+200F) and U+FEFF. A value with a
// space, '=' or '"' is put in double quotes, with \" and \\ inside, so it
// cannot pose as further fields; other values keep their bytes. Longer than
// kLogFieldMaxBytes, it is cut on a character boundary and ends in
// "…(+N bytes)", N counting the request's bytes left out.
std::string logField(std::string_view text);

// A value echoed in an error text, cut as logField cuts it (at most
// maxBytes of it, on a character boundary, then "…(+N bytes)"); nothing
// is escaped, the answer's encoder does that.
std::string cutField(std::string_view text, std::size_t maxBytes = kLogFieldMaxBytes);

}  // namespace printagent::base
