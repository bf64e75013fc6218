// The log file calls that differ by platform: on Windows the file must stay
// renameable while it is open, in this process and in the other that may
// write to it (the watchdog and its agent share agent.log).
#pragma once

#include <cstdint>
#include <string>

namespace printagent::base {

// Opens for appending, creating with mode 0644; -1 on failure.
int openLogFile(const std::string& path);
// The file's size now, other writers' lines included; -1 when unknown.
std::int64_t logFileSize(int fd);
// Whether path still names the file fd holds (false once another process
// has renamed it away).
bool isLogFileAt(int fd, const std::string& path);
// Renames from over to, replacing it; false when that failed.
bool renameLogFile(const std::string& from, const std::string& to);

}  // namespace printagent::base
