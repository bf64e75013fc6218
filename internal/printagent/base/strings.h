// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace printagent::base {

// Removes Unicode white space from both ends.
std::string_view trimSpace(std::string_view text);

// Lower-cases ASCII letters; other bytes are kept.
std::string toLower(std::string_view text);

// Splits at every occurrence of sep; n pieces for n-1 separators.
std::vector<std::string> split(std::string_view text, char sep);

// A comma-separated list as flags give it: each piece trimmed, empty pieces
// left out, duplicates kept.
std::vector<std::string> splitCommaList(std::string_view text);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexDigitValue(char c);

// A double-quoted string with backslash escapes for backslash, quote and
// control characters (how logs and display texts quote values).
std::string quote(std::string_view text);

// A list printed as ["a" "b"].
std::string quoteList(const std::vector<std::string>& items);

// One byte named for an error text: "character 'x'" when it is printable
// ASCII (a quote: "character \"'\""), else "byte 0x0A".
std::string byteText(unsigned char c);

// A size as people read it: "32 MiB", "64 KiB", or "1000 bytes" when it is
// no whole number of the larger units.
std::string byteSizeText(std::size_t bytes);

}  // namespace printagent::base
