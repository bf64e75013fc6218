// The watchdog: the process the logon task (or the user) starts runs the
// agent as a child of its own and starts it again when it crashes, so one
// fault does not end printing until the next logon. Task Scheduler's own
// restart cannot do this: the task's program is the start script, which
// ends at once, and its shortest restart interval is a minute.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace printagent::agent {

using std::chrono::milliseconds;

// The variable that marks the child as the serving agent; its value is the
// watchdog's process id. Set to kNoWatchdog, the agent serves in the process
// that was started, for whatever restarts it itself (a service manager, a
// test that kills the serving process on purpose).
inline constexpr char kWatchdogVariable[] = "MARVEK_AGENT_WATCHDOG";
inline constexpr char kNoWatchdog[] = "off";
// The line the child writes on its standard output once it listens.
inline constexpr char kServingLine[] = "marvek-print: serving";

struct RestartPolicy {
  milliseconds firstPause{1000};  // before the first restart; doubles each time
  milliseconds maxPause{16000};
  // A child that served this long before it ended was no crash loop: the
  // count and the pause start over.
  milliseconds stableRun{60000};
  // Quick ends in a row that are restarted; the next one stops the watch.
  int maxRestarts = 5;
};

// What the watchdog hears from the running child.
struct WatchEvents {
  std::function<void()> serving;                     // the child listens (first time per child)
  std::function<void(const std::string&)> output;    // any other line it wrote
};

// Runs program with args until it ends for good and gives the exit status:
// the child's own when it ended by itself before it served (a refused start:
// bad folder, port taken), 1 when the restarts ran out or it could not be
// started. A child that served, or crashed, is started again after a pause.
int watchAgent(const std::string& program, const std::vector<std::string>& args, const RestartPolicy& policy,
               const WatchEvents& events);

}  // namespace printagent::agent
