#include <cstdlib>

#include "printagent/base/env.h"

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

}  // namespace printagent::base
