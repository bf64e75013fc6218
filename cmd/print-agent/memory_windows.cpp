// The Windows heap already gives large blocks their own mappings and
// releases them when freed: nothing to tune.
#include "platform.h"

namespace printagent::agent {

void tuneMemory() {}

}  // namespace printagent::agent
