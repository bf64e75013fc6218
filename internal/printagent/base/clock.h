// Local-time formatting used by the logs and the test receipt.
#pragma once

#include <chrono>
#include <string>

namespace printagent::base {

// strftime-style format of the given moment in local time.
std::string formatLocalTime(std::chrono::system_clock::time_point when, const char* format);

}  // namespace printagent::base
