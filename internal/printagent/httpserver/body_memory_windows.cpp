#include "printagent/httpserver/body_memory.h"

namespace printagent::httpserver {

// Large pages on Windows need a privilege the agent does not hold, and
// touching each page first would cost what it saves.
void prefaultBody(char*, std::size_t) {}

}  // namespace printagent::httpserver
