// One complete installation or update of the agent.
#pragma once

#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::wininstall {

// The success text, or the error that stopped the installation.
base::Result<std::string> Install(std::string_view agentBytes);

// Where the install log lies.
std::string InstallLogPath();

}  // namespace printagent::wininstall
