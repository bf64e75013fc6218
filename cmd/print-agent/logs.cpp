#include "logs.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform.h"
#include "printagent/base/clock.h"
#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/log.h"
#include "printagent/base/product.h"

namespace printagent::agent {

namespace {

// Tests set a small cap through the environment to see the rename happen
// in a real agent; nothing else sets it.
constexpr char kLogMaxBytesVariable[] = "MARVEK_AGENT_LOG_MAX_BYTES";

base::LogFileOptions agentLogOptions() {
  base::LogFileOptions options;
  const std::string cap = base::getEnv(kLogMaxBytesVariable);
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(cap.c_str(), &end, 10);
  if (!cap.empty() && *end == '\0' && bytes > 0) options.maxBytes = bytes;
  return options;
}

}  // namespace

void setupAgentLog(bool announce) {
  const std::string dir = base::agentLogDir();
  if (dir.empty()) return;
  // A folder that cannot be made shows as an open failure just below.
  (void)base::makeDirs(dir, 0700);
  const std::string path = base::agentLogPath();
  if (!base::setLogFile(path, agentLogOptions())) return;
  if (announce) base::logf("[marvek-print] logging to %s", path.c_str());
}

void logBetweenLinesClosed() {
  base::LogFileOptions options = agentLogOptions();
  options.keepOpen = false;
  base::setLogFileOptions(options);
}

void bootLog() {
  const std::string line =
      base::formatLocalTime(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S") + " main entered\n";
  appendBootLine(base::joinPath(bootLogDir(), "marvek-print-boot.log"), line);
}

}  // namespace printagent::agent
