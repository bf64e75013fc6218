/*
 * Formats a moment by way of localTime and strftime in a 128-byte buffer; a result that does not
 * fit comes back empty.
 */
#include "printagent/base/clock.h"

#include <ctime>

#include "printagent/base/os_platform.h"

namespace printagent::base {

std::string formatLocalTime(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  const std::tm local = localTime(t);
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

}  // namespace printagent::base
