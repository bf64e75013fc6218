#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "printagent/base/env.h"

namespace printagent::agent {

// TMP, else TMPDIR, else /tmp.
std::string bootLogDir() { return base::tempDir(); }

// The folder is usually the shared /tmp, where any user can plant the name
// first: a symlink would send our line into a file of their choosing, and a
// file of theirs would take lines they may alter. Only our own regular file
// gets the line. O_NONBLOCK keeps a planted FIFO from stalling the start.
void appendBootLine(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    (void)!::write(fd, line.data(), line.size());
  }
  ::close(fd);
}

}  // namespace printagent::agent
