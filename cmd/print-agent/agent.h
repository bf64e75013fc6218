// The agent's start-up: logs, command line, certificates, then install mode,
// version or serving.
#pragma once

#include <string>
#include <vector>

namespace printagent::agent {

// Runs the agent with the command line (program path first) and gives the
// exit status: 0 for -version, -help or a successful -install-cert, 1 for a
// fatal error after the command line was read, 2 for a bad command line.
// While serving it does not return.
int runAgent(const std::vector<std::string>& args);

}  // namespace printagent::agent
