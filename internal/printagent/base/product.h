// Names the agent and the installer share with each other, with the scripts
// and with the user who looks for the logs.
#pragma once

#include <string>

namespace printagent::base {

// The agent's folder under the user's folders: its log, and the TLS files.
inline constexpr char kProductDirName[] = "marvek-print-agent";

// Where agent.log lies: <LOCALAPPDATA>\marvek-print-agent on Windows. On
// Linux LOCALAPPDATA names it too when set (tests and scripts place the log
// as on Windows), else the XDG state folder. Empty when the environment
// names no such folder.
std::string agentLogDir();
// The agent log itself; empty when agentLogDir is.
std::string agentLogPath();

}  // namespace printagent::base
