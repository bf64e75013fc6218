/*
 * Opens a log for appending, creating it if needed; on failure it returns null and leaves no
 * descriptor open.
 */
#include <fcntl.h>
#include <unistd.h>

#include "platform.h"

namespace printagent::agent {

std::FILE* openAppendLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) ::close(fd);
  return file;
}

}  // namespace printagent::agent
