#include "console.h"

namespace printagent::agent {

ConsoleStep nextConsoleStep(unsigned processes, std::chrono::milliseconds sinceStart) {
  if (processes == 0) return ConsoleStep::Keep;
  if (processes == 1) return ConsoleStep::Release;
  return sinceStart < kConsoleWatch ? ConsoleStep::CheckAgain : ConsoleStep::Keep;
}

}  // namespace printagent::agent
