/*
 * Applies the console rule to the live process from a background thread. Each round reads the
 * console's state and the elapsed time, asks nextConsoleStep, and either sleeps and repeats or
 * acts, logs the reason and ends the thread.
 */
#include <thread>

#include "console.h"
#include "printagent/base/log.h"
#include "printagent/base/windows.h"

namespace printagent::agent {

namespace {

ConsoleState consoleState() {
  DWORD ids[8];
  // The call returns the full count whatever the list holds; 0 on error.
  const DWORD processes = GetConsoleProcessList(ids,  // process ids; only the count is used
                                                8);   // room in the list
  return {processes, GetConsoleWindow() != nullptr};
}

}  // namespace

void releaseConsoleWhenAlone() {
  // The lambda captures nothing, so the detached thread depends on no data of the caller, which
  // returns at once.
  std::thread([] {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    // A steady clock keeps the watch's length unaffected when the system time is changed.
    const auto start = steady_clock::now();
    for (;;) {
      const ConsoleState console = consoleState();
      const auto since = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
      switch (nextConsoleStep(console, since)) {
        case ConsoleStep::Release:
          if (FreeConsole()) {
            base::logLine("[marvek-print] console released: no other process was using it");
          } else {
            // The error code is read first, before another system call can replace it.
            const std::string why = base::windowsErrorText(GetLastError());
            base::logf("[marvek-print] console kept: release failed: %s", why.c_str());
          }
          return;
        case ConsoleStep::Keep:
          // Same order as the rule's own tests, so the logged reason is the one that decided.
          if (console.processes == 0) {
            base::logLine("[marvek-print] console kept: the system gave no process count");
          } else if (!console.window) {
            base::logLine("[marvek-print] console kept: it has no window");
          } else {
            base::logf("[marvek-print] console kept: %u processes share it", console.processes);
          }
          return;
        case ConsoleStep::CheckAgain:
          std::this_thread::sleep_for(kConsoleCheckEvery);
          break;
      }
    }
  }).detach();
}

}  // namespace printagent::agent
