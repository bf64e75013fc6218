// The agent executable's bytes, placed into the installer at build time.
#pragma once

#include <string_view>

namespace printagent::installer {

std::string_view agentImage();

}  // namespace printagent::installer
