// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" in local time,
// each line written whole under one lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::base {

// agent.log at most; a flood of failing requests must not fill a shop PC's
// disk, while 10 MiB keeps days of a normal shop's lines, and the one
// older file as many again.
inline constexpr std::uint64_t kAgentLogMaxBytes = std::uint64_t{10} << 20;

struct LogFileOptions {
  // A line that would take the file past this renames it to "<path>.1"
  // (replacing the older one) first, and starts a new file with the line.
  std::uint64_t maxBytes = kAgentLogMaxBytes;
  // Kept open between lines; a process that writes a line now and then
  // (the watchdog) opens it per line, so it never holds a renamed file.
  bool keepOpen = true;
};

// Points the logger at the file, appending (created with mode 0644); other
// processes may rename it while it is open, as this logger does. False,
// with nothing changed, when it cannot be opened.
bool setLogFile(const std::string& path, const LogFileOptions& options = {});
// The same options for the file set now; nothing when there is none.
void setLogFileOptions(const LogFileOptions& options);

// Where log lines go; standard error until set. The stream is not owned.
void setLogOutput(std::FILE* stream);

void logLine(std::string_view message);
void logf(const char* format, ...) PRINTAGENT_PRINTF(1, 2);

// A line about one request (what it asked for, how it ended). The server
// lets a peer's request lines through at a bounded rate: while a
// RequestLinesOff that is on lives on a thread, that thread's request
// lines are left out.
void logRequestf(const char* format, ...) PRINTAGENT_PRINTF(1, 2);

// False while a RequestLinesOff that is on lives on this thread.
bool requestLinesOn();

class RequestLinesOff {
 public:
  explicit RequestLinesOff(bool off);
  ~RequestLinesOff();
  RequestLinesOff(const RequestLinesOff&) = delete;
  RequestLinesOff& operator=(const RequestLinesOff&) = delete;

 private:
  bool previous_;
};

}  // namespace printagent::base
