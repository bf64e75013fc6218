#include "console.h"

namespace printagent::agent {

// A Linux terminal does not close with the agent's help; nothing to do.
void releaseConsoleWhenAlone() {}

}  // namespace printagent::agent
