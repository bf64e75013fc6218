// The few file calls that differ by platform (UTF-16 paths on Windows).
#pragma once

#include <cstddef>
#include <string>

#include "printagent/base/error.h"

namespace printagent::base {

// Opens in binary mode, not inherited by child processes.
int platformOpen(const std::string& path, int flags, int mode);
long platformRead(int fd, void* buf, std::size_t n);
long platformWrite(int fd, const void* buf, std::size_t n);
int platformClose(int fd);
int platformSync(int fd);
void platformSyncDir(const std::string& fileInDir);
Error platformMakeDirs(const std::string& path, int mode);
// Reads the open file to its end and closes it; errors name path.
Result<std::string> readAndClose(int fd, const std::string& path);

}  // namespace printagent::base
