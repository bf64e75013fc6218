// The install log: one timestamped line per completed step, appended to a
// file in the temporary folder. The file is opened per line so every line is
// on disk before the next step starts.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "printagent/base/clock.h"
#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/product.h"
#include "printagent/wininstall/install.h"
#include "printagent/wininstall/internal.h"

namespace printagent::wininstall {

namespace {
std::mutex& installLogMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string installLogPath() { return base::joinPath(base::tempDir(), "marvek-print-agent-install.log"); }

std::string InstallLogPath() { return installLogPath(); }

std::string agentLogPath() { return base::agentLogPath(); }

void logStep(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = base::formatLocalTime(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
  line += ' ';
  line += base::vstrformat(format, args);
  line += '\n';
  va_end(args);
  std::lock_guard lock(installLogMutex());
  // A line that cannot be written is dropped; the installation goes on.
  (void)base::appendFile(installLogPath(), line, 0644);
}

}  // namespace printagent::wininstall
