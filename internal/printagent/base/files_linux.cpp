/*
 * Wraps the POSIX file calls, leaving errno for the caller to read, and builds two longer
 * operations on them. Folder creation walks the path from its root end, while the owner-checked
 * read opens first, inspects the open descriptor and then hands it to readAndClose.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "printagent/base/files.h"
#include "printagent/base/files_platform.h"

namespace printagent::base {

int platformOpen(const std::string& path, int flags, int mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}
long platformRead(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
long platformWrite(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int platformClose(int fd) { return ::close(fd); }
int platformSync(int fd) { return ::fsync(fd); }

void platformSyncDir(const std::string& fileInDir) {
  const auto slash = fileInDir.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : fileInDir.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Error platformMakeDirs(const std::string& path, int mode) {
  if (path.empty()) return Error("mkdir : no such file or directory");
  std::string partial;
  std::size_t pos = 0;
  // For "/a/b" this makes "/a", then "/a/b": searching from pos + 1 skips the leading slash, and
  // npos takes the whole path and ends the loop.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Error("mkdir " + partial + ": " + errnoText(errno));
    }
  }
  // EEXIST also covers a plain file of that name, so only this check proves the path is a folder.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Error("mkdir " + path + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + path + ": not a directory");
  return {};
}

std::string shortPathName(const std::string& path) { return path; }

Result<std::string> readOwnFile(const std::string& path) {
  // Not blocking, so a FIFO planted in its place cannot hold us in open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Error("open " + path + ": a symbolic link, not the file itself");
    return Error("open " + path + ": " + errnoText(errno));
  }
  struct stat st{};
  std::string refusal;
  // Asking the descriptor, not the path, means the file checked is the one read, even if the name
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    refusal = errnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if (!refusal.empty()) {
    ::close(fd);
    return Error("open " + path + ": " + refusal);
  }
  // readAndClose takes over fd, so it must not be closed here.
  return readAndClose(fd, path);
}

}  // namespace printagent::base
