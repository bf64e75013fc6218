// The agent's two logs: agent.log, where every log line goes, and the boot
// log, which shows that the process started at all.
#pragma once

namespace printagent::agent {

// Points the process-wide logger at agent.log and, with announce, logs where
// it is. When the file cannot be opened the logger stays on standard error,
// silently.
void setupAgentLog(bool announce);

// Appends "YYYY-MM-DD HH:MM:SS main entered" to marvek-print-boot.log in the
// temporary folder; a failure is ignored.
void bootLog();

}  // namespace printagent::agent
