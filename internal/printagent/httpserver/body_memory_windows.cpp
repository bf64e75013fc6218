#include "printagent/httpserver/body_memory.h"

namespace printagent::httpserver {

// Windows commits a large block's pages when it is allocated; faults on
// first touch are cheap enough there that nothing is done.
void prefaultBody(char*, std::size_t) {}

}  // namespace printagent::httpserver
