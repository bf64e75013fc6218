// The few details of env.cpp and clock.cpp that differ by platform;
// env_linux.cpp and env_windows.cpp define them.
#pragma once

#include <ctime>
#include <string_view>

namespace printagent::base {

// The separator joinPath puts in, and every character it takes for one.
struct PathSeparators {
  char preferred;
  std::string_view all;
};
PathSeparators pathSeparators();

// The first half of platformText: "windows" or "linux".
const char* osName();

// The moment in local time.
std::tm localTime(std::time_t t);

}  // namespace printagent::base
