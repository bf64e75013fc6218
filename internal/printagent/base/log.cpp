#include "printagent/base/log.h"

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

#include "printagent/base/clock.h"
#include "printagent/base/error.h"
#include "printagent/base/files_platform.h"
#include "printagent/base/log_file_platform.h"

namespace printagent::base {

namespace {

// Where lines go: a stream (standard error, a test's file), or the log file
// at path, which this logger keeps within its size.
struct LogState {
  std::mutex mutex;
  std::FILE* stream = stderr;
  std::string path;  // empty: the stream
  LogFileOptions options;
  int fd = -1;  // the file while open
};

LogState& state() {
  static LogState s;
  return s;
}

void closeFile(LogState& s) {
  if (s.fd >= 0) platformClose(s.fd);
  s.fd = -1;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const long n = platformWrite(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes room for a line of `bytes`: when it would take the file past its
// size, the file becomes "<path>.1" and a new one takes the line. The
// rename is atomic, so a crash at any point leaves both files whole; the
// new file is made by the next open. When another process has renamed the
// file already, its new file is used instead. A rename that fails (a
// reader on Windows that does not share delete) leaves the file as it is
// for this line; the next line tries again.
void makeRoom(LogState& s, std::size_t bytes) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int64_t size = logFileSize(s.fd);
    if (size <= 0 || static_cast<std::uint64_t>(size) + bytes <= s.options.maxBytes) return;
    if (isLogFileAt(s.fd, s.path)) {
      if (!renameLogFile(s.path, s.path + ".1")) return;
    }
    const int fresh = openLogFile(s.path);
    if (fresh < 0) return;  // the old file takes the line
    closeFile(s);
    s.fd = fresh;
  }
}

void writeToFile(LogState& s, const std::string& line) {
  if (s.fd < 0) s.fd = openLogFile(s.path);
  if (s.fd < 0 || (makeRoom(s, line.size()), !writeAll(s.fd, line))) {
    // The disk went away: the line is not lost on standard error.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (!s.options.keepOpen) closeFile(s);
}

}  // namespace

bool setLogFile(const std::string& path, const LogFileOptions& options) {
  const int fd = openLogFile(path);
  if (fd < 0) return false;
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  closeFile(s);
  s.path = path;
  s.options = options;
  s.fd = fd;
  if (!options.keepOpen) closeFile(s);
  return true;
}

void setLogFileOptions(const LogFileOptions& options) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.path.empty()) return;
  s.options = options;
  if (!options.keepOpen) closeFile(s);
}

void setLogOutput(std::FILE* stream) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  closeFile(s);
  s.path.clear();
  s.stream = stream;
}

void logLine(std::string_view message) {
  std::string line = formatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.path.empty()) return writeToFile(s, line);
  std::fwrite(line.data(), 1, line.size(), s.stream);
  std::fflush(s.stream);
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = vstrformat(format, args);
  va_end(args);
  logLine(message);
}

namespace {
thread_local bool requestLinesOff = false;
}  // namespace

bool requestLinesOn() { return !requestLinesOff; }

RequestLinesOff::RequestLinesOff(bool off) : previous_(requestLinesOff) { requestLinesOff = off; }
RequestLinesOff::~RequestLinesOff() { requestLinesOff = previous_; }

void logRequestf(const char* format, ...) {
  if (requestLinesOff) return;
  va_list args;
  va_start(args, format);
  const std::string message = vstrformat(format, args);
  va_end(args);
  logLine(message);
}

}  // namespace printagent::base
