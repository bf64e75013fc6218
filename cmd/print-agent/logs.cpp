#include "logs.h"

#include <chrono>
#include <string>

#include "platform.h"
#include "printagent/base/clock.h"
#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/log.h"
#include "printagent/base/product.h"

namespace printagent::agent {

void setupAgentLog(bool announce) {
  const std::string dir = base::agentLogDir();
  if (dir.empty()) return;
  // A folder that cannot be made shows as an open failure just below.
  (void)base::makeDirs(dir, 0700);
  const std::string path = base::agentLogPath();
  std::FILE* file = openAppendLog(path);
  if (!file) return;
  base::setLogOutput(file);
  if (announce) base::logf("[marvek-print] logging to %s", path.c_str());
}

void bootLog() {
  const std::string line =
      base::formatLocalTime(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S") + " main entered\n";
  appendBootLine(base::joinPath(bootLogDir(), "marvek-print-boot.log"), line);
}

}  // namespace printagent::agent
