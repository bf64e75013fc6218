// Memory for a request body that arrives in one piece of known size.
#pragma once

#include <cstddef>

namespace printagent::httpserver {

// Faults in the pages of a freshly reserved body in one call, on large
// pages where the system allows, instead of one 4 KB page at a time as the
// bytes arrive: in a virtual machine each fault is an exit, and a 10 MB
// body would take thousands (35 ms here, against 2 to 5 ms). The memory is
// taken before the bytes arrive; the body budget already counts it from
// Content-Length. Best effort.
void prefaultBody(char* data, std::size_t size);

}  // namespace printagent::httpserver
