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

// The rule, one check at a time. `processes` is the system's count of the
// processes attached to the console, the agent included; 0 when it gave
// none (no console, an error, or a console it cannot count), which means
// "not sure" and keeps the console. A console still shared when the watch
// ends belongs to a shell the user typed into.
ConsoleStep nextConsoleStep(unsigned processes, std::chrono::milliseconds sinceStart);

// Applies the rule on a thread of its own (Windows); nothing elsewhere.
void releaseConsoleWhenAlone();

}  // namespace printagent::agent
