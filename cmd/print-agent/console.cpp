/*
 * Decides one check from its arguments alone, so the time limit can be tested without a real
 * console or clock.
 */
#include "console.h"

namespace printagent::agent {

ConsoleStep nextConsoleStep(const ConsoleState& console, std::chrono::milliseconds sinceStart) {
  if (console.processes == 0 || !console.window) return ConsoleStep::Keep;
  if (console.processes == 1) return ConsoleStep::Release;
  return sinceStart < kConsoleWatch ? ConsoleStep::CheckAgain : ConsoleStep::Keep;
}

}  // namespace printagent::agent
