/*
 * Answers the environment and platform questions on Linux, trying variables in order; an unset
 * variable and an empty one count alike, since getEnv returns an empty string for both.
 */
#include <cstdlib>

#include "printagent/base/env.h"
#include "printagent/base/os_platform.h"
#include "printagent/base/product.h"

namespace printagent::base {

std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string tempDir() {
  for (const char* name : {"TMP", "TMPDIR"}) {
    std::string dir = getEnv(name);
    if (!dir.empty()) return dir;
  }
  return "/tmp";
}

// With only HOME=/home/u set, the base is /home/u/.local/state; with none of the three, the result
// is empty.
std::string agentLogDir() {
  std::string base = getEnv("LOCALAPPDATA");
  if (base.empty()) base = getEnv("XDG_STATE_HOME");
  if (base.empty()) {
    const std::string home = getEnv("HOME");
    if (home.empty()) return {};
    base = joinPath(home, ".local/state");
  }
  return joinPath(base, kProductDirName);
}

PathSeparators pathSeparators() { return {'/', "/"}; }

const char* osName() { return "linux"; }

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace printagent::base
