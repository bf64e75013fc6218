#include "platform.h"
#include "printagent/base/env.h"

namespace printagent::agent {

// The folder GetTempPathW reports: TMP, else TEMP, else the user profile.
std::string bootLogDir() { return base::tempDir(); }

}  // namespace printagent::agent
