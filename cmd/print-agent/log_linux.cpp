#include <fcntl.h>
#include <unistd.h>

#include "platform.h"
#include "printagent/base/env.h"

namespace printagent::agent {

// LOCALAPPDATA names the folder on Linux too, so tests and scripts can place
// the log as they would on Windows; otherwise the XDG state folder.
std::string agentLogDir() {
  std::string base = base::getEnv("LOCALAPPDATA");
  if (base.empty()) base = base::getEnv("XDG_STATE_HOME");
  if (base.empty()) {
    const std::string home = base::getEnv("HOME");
    if (home.empty()) return {};
    base = base::joinPath(home, ".local/state");
  }
  return base::joinPath(base, "marvek-print-agent");
}

std::FILE* openAppendLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) ::close(fd);
  return file;
}

}  // namespace printagent::agent
