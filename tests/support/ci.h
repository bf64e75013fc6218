// Tests that need an outside program (wine, cupsd) skip without it, except
// under CI, where a skip would hide a missing install step.
#pragma once

#include <cstdlib>
#include <string_view>

namespace testsupport {

// Whether the test must run rather than skip: CI=true in the environment.
inline bool requiredByCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace testsupport
