/*
 * Implements the log file calls on POSIX descriptors, where an open file can be renamed without
 * further preparation.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "printagent/base/log_file_platform.h"

namespace printagent::base {

int openLogFile(const std::string& path) {
  // O_APPEND moves each write to the current end, so processes sharing the log do not overwrite
  // each other.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

std::int64_t logFileSize(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool isLogFileAt(int fd, const std::string& path) {
  struct stat held{};
  struct stat named{};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  // An inode number is unique only within its device, so both must match.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool renameLogFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace printagent::base
