// Tests that need an outside program (wine, cupsd) skip without it, except
// under CI, where a skip would hide a missing install step.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace testsupport {

// Whether the test must run rather than skip: CI=true in the environment.
inline bool requiredByCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Skips the running test (or, from an Environment's SetUp, every test)
// because of why, or fails it under CI. The caller returns right after.
inline void skipOrFail(const std::string& why) {
  if (requiredByCI()) FAIL() << why << " (CI=true: this test must run)";
  GTEST_SKIP() << why;
}

// skipOrFail for a whole test program, with the line "<suite> tests
// skipped: <why>" that ctest's SKIP_REGULAR_EXPRESSION reads.
inline void skipProgramOrFail(std::string_view suite, const std::string& why) {
  if (!requiredByCI()) std::printf("%.*s tests skipped: %s\n", static_cast<int>(suite.size()), suite.data(), why.c_str());
  skipOrFail(why);
}

}  // namespace testsupport
