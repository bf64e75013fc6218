#include "watchdog.h"

#include <algorithm>
#include <thread>

#include "printagent/base/log.h"
#include "printagent/base/process.h"
#include "printagent/base/strings.h"

namespace printagent::agent {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

}  // namespace

int watchAgent(const std::string& program, const std::vector<std::string>& args, const RestartPolicy& policy,
               const WatchEvents& events) {
  const std::string marker =
      std::string(kWatchdogVariable) + "=" + std::to_string(base::currentProcessId());
  milliseconds pause = policy.firstPause;
  int restarts = 0;
  for (;;) {
    bool served = false;
    const Clock::time_point started = Clock::now();
    auto exit = base::runAttached(program, args, marker, [&](const std::string& line) {
      if (line == kServingLine) {
        if (!served && events.serving) events.serving();
        served = true;
      } else if (events.output) {
        events.output(line);
      }
    });
    if (!exit.ok()) {
      base::logf("[marvek-print] watchdog: cannot start the agent process: %s", exit.error().c_str());
      return 1;
    }
    // Ended by itself before listening: it said why; starting it again
    // would only say it again.
    if (!served && !exit->crashed) return exit->status;

    if (Clock::now() - started >= policy.stableRun) {
      restarts = 0;
      pause = policy.firstPause;
    }
    if (restarts >= policy.maxRestarts) {
      base::logf("[marvek-print] watchdog: the agent process ended (%s) %d times in a row, each within %.0f s of "
                 "starting; not starting it again. Log off and on, or run diagnose.cmd.",
                 exit->text.c_str(), restarts + 1, seconds(policy.stableRun));
      return 1;
    }
    ++restarts;
    base::logf("[marvek-print] watchdog: the agent process ended (%s)%s; starting it again in %.3g s "
               "(restart %d of at most %d in a row)",
               exit->text.c_str(), served ? " while serving" : " before it served", seconds(pause), restarts,
               policy.maxRestarts);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, policy.maxPause);
  }
}

}  // namespace printagent::agent
