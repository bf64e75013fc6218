/*
 * Tests the console rule against simulated time, with no real console, thread or sleep. Each case
 * supplies a process count as a function of elapsed time, and watch feeds it to nextConsoleStep
 * until a final step comes back. Both that step and the moment it was reached are compared.
 */
#include "console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace printagent::agent {
namespace {

using std::chrono::milliseconds;

struct Outcome {
  ConsoleStep step;
  milliseconds at;
};

// Runs the rule the way the watch thread does, checking every
// kConsoleCheckEvery, with the console's process count over time.
Outcome watch(const std::function<unsigned(milliseconds)>& processesAt, bool window) {
  // Expected times must be multiples of 250 ms, as 500, 1000 and 10000 are, because t takes no
  // other values.
  for (milliseconds t{0};; t += kConsoleCheckEvery) {
    const ConsoleStep step = nextConsoleStep({processesAt(t), window}, t);
    if (step != ConsoleStep::CheckAgain) return {step, t};
    // The step returned here is CheckAgain, which no case wants, so the test fails instead of
    // hanging.
    if (t > 10 * kConsoleWatch) return {step, t};  // a rule that never decides
  }
}

TEST(ConsoleRule, HowStartsEnd) {
  struct Case {
    std::string name;
    std::function<unsigned(milliseconds)> processesAt;
    bool window;
    ConsoleStep want;
    milliseconds at;
  };
  // In the late-exit case the check at exactly 10000 ms still sees two processes and must give
  // Keep; one more round would see one and release.
  const Case cases[] = {
      {"the start script's cmd exits after a second", [](milliseconds t) { return t < milliseconds(1000) ? 2u : 1u; },
       true, ConsoleStep::Release, milliseconds(1000)},
      {"alone from the start (a console of its own)", [](milliseconds) { return 1u; }, true, ConsoleStep::Release,
       milliseconds(0)},
      {"typed into a prompt: the shell stays", [](milliseconds) { return 2u; }, true, ConsoleStep::Keep,
       kConsoleWatch},
      {"the shell leaves only after the watch", [](milliseconds t) { return t <= kConsoleWatch ? 2u : 1u; }, true,
       ConsoleStep::Keep, kConsoleWatch},
      {"no count from the system (no console, or output to a pipe)", [](milliseconds) { return 0u; }, true,
       ConsoleStep::Keep, milliseconds(0)},
      {"the count fails after a while", [](milliseconds t) { return t < milliseconds(500) ? 3u : 0u; }, true,
       ConsoleStep::Keep, milliseconds(500)},
      {"a hidden start: alone, but no window to close", [](milliseconds) { return 1u; }, false, ConsoleStep::Keep,
       milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = watch(c.processesAt, c.window);
    EXPECT_EQ(got.step, c.want);
    EXPECT_EQ(got.at.count(), c.at.count());
  }
}

}  // namespace
}  // namespace printagent::agent
