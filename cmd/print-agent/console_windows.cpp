#include <thread>

#include "console.h"
#include "printagent/base/log.h"
#include "printagent/base/windows.h"

namespace printagent::agent {

namespace {

// The count of processes attached to this process's console; 0 when the
// system gives none. The call returns the full count whatever the list holds.
unsigned consoleProcessCount() {
  DWORD ids[8];
  return GetConsoleProcessList(ids,  // process ids; only the count is used
                               8);   // room in the list
}

}  // namespace

void releaseConsoleWhenAlone() {
  std::thread([] {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    const auto start = steady_clock::now();
    for (;;) {
      const unsigned processes = consoleProcessCount();
      const auto since = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
      switch (nextConsoleStep(processes, since)) {
        case ConsoleStep::Release:
          if (FreeConsole()) {
            base::logLine("[marvek-print] console released: no other process was using it");
          } else {
            const std::string why = base::windowsErrorText(GetLastError());
            base::logf("[marvek-print] console kept: release failed: %s", why.c_str());
          }
          return;
        case ConsoleStep::Keep:
          if (processes == 0) {
            base::logLine("[marvek-print] console kept: the system gave no process count");
          } else {
            base::logf("[marvek-print] console kept: %u processes share it", processes);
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
