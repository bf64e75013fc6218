// The console the agent was started in. The logon task's script starts the
// agent with "start /B" and exits, which would leave a console window open
// for the whole session that ends printing when a cashier closes it. So the
// agent lets go of the console once it is the console's only process; an
// agent typed into a command prompt shares it with the shell and keeps it.
#pragma once

#include <chrono>

namespace printagent::agent {

// How long after serving starts the agent looks, and how often.
inline constexpr std::chrono::milliseconds kConsoleWatch{10000};
inline constexpr std::chrono::milliseconds kConsoleCheckEvery{250};

enum class ConsoleStep {
  Release,     // the agent is alone on the console: detach from it
  CheckAgain,  // another process shares it; look again after a pause
  Keep,        // leave the console as it is and stop looking
};

// What the system says about the console at one check.
struct ConsoleState {
  // The processes attached to it, the agent included; 0 when the system gave
  // no count (no console, an error, or one it cannot count).
  unsigned processes = 0;
  // Whether it has a window; a hidden start (CREATE_NO_WINDOW) has none.
  bool window = false;
};

// The rule, one check at a time. No count means "not sure" and keeps the
// console, as does a console without a window, which nobody can close. A
// console still shared when the watch ends belongs to a shell the user
// typed into.
ConsoleStep nextConsoleStep(const ConsoleState& console, std::chrono::milliseconds sinceStart);

// Applies the rule on a thread of its own (Windows); nothing elsewhere.
void releaseConsoleWhenAlone();

}  // namespace printagent::agent
