// Memory for a request body that arrives in one piece of known size.
#pragma once

#include <cstddef>

namespace printagent::httpserver {

// Faults in the pages of a freshly reserved body at once, preferring large
// pages, instead of one page at a time as the bytes arrive: in a virtual
// machine each fault is an exit, and a 10 MB body takes thousands of them.
// Best effort; does nothing where the system offers no such call.
void prefaultBody(char* data, std::size_t size);

}  // namespace printagent::httpserver
