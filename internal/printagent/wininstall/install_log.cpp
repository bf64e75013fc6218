// The install log: one timestamped line per completed step, appended to a
// file in the temporary folder. The file is opened per line so every line is
// on disk before the next step starts.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "printagent/base/clock.h"
#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/wininstall/install.h"
#include "printagent/wininstall/internal.h"

namespace printagent::wininstall {

namespace {
std::mutex& installLogMutex() {
  static std::mutex m;
  return m;
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}
}  // namespace

std::string installLogPath() { return base::joinPath(base::tempDir(), "marvek-print-agent-install.log"); }

std::string InstallLogPath() { return installLogPath(); }

std::string agentLogPath() {
  return base::joinPath(base::joinPath(base::getEnv("LOCALAPPDATA"), kAgentDirName), "agent.log");
}

void logStep(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = base::formatLocalTime(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
  line += ' ';
  line += vformat(format, args);
  line += '\n';
  va_end(args);
  std::lock_guard lock(installLogMutex());
  // A line that cannot be written is dropped; the installation goes on.
  (void)base::appendFile(installLogPath(), line, 0644);
}

}  // namespace printagent::wininstall
