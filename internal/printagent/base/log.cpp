#include "printagent/base/log.h"

#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

#include "printagent/base/clock.h"
#include "printagent/base/error.h"

namespace printagent::base {

namespace {
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
std::FILE*& logStream() {
  static std::FILE* stream = stderr;
  return stream;
}
}  // namespace

void setLogOutput(std::FILE* stream) {
  std::lock_guard lock(logMutex());
  logStream() = stream;
}

void logLine(std::string_view message) {
  std::string line = formatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  std::fwrite(line.data(), 1, line.size(), logStream());
  std::fflush(logStream());
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = vstrformat(format, args);
  va_end(args);
  logLine(message);
}

}  // namespace printagent::base
