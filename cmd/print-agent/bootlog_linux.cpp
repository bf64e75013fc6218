#include "platform.h"
#include "printagent/base/env.h"

namespace printagent::agent {

// TMP, else TMPDIR, else /tmp.
std::string bootLogDir() { return base::tempDir(); }

}  // namespace printagent::agent
