// The agent's two logs: agent.log, where every log line goes, and the boot
// log, which shows that the process started at all.
#pragma once

namespace printagent::agent {

// Points the process-wide logger at agent.log and, with announce, logs where
// it is. When the file cannot be opened the logger stays on standard error,
// silently. A line that would take it past its cap renames it to
// agent.log.1 first.
void setupAgentLog(bool announce);

// agent.log is opened for each line from now on: the watchdog writes a
// line now and then, and must not hold a file its agent has renamed.
void logBetweenLinesClosed();

// Appends "YYYY-MM-DD HH:MM:SS main entered" to marvek-print-boot.log in the
// temporary folder; a failure is ignored.
void bootLog();

}  // namespace printagent::agent
