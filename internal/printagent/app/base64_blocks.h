// The bulk of a base64 text, 32 characters at a time, on processors with
// instructions for it. The caller decodes whatever is left one quantum at a
// time.
#pragma once

#include <cstddef>

namespace printagent::app {

// Decodes whole blocks of 32 alphabet characters from `in` to `out` (24
// bytes each) and stops before the first block holding anything else (line
// breaks, padding, a bad character) or too short. Returns the characters
// consumed, a multiple of 32; 0 where the processor has no such
// instructions. Each block is read before its output is written, and the
// output never passes the input read, so out may equal in.
std::size_t decodeBase64Blocks(const unsigned char* in, std::size_t n, char* out);

}  // namespace printagent::app
