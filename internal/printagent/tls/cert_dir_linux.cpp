// The roaming configuration folder off Windows: AppData when a Windows-like
// environment sets it, else the XDG configuration folder.
#include "printagent/base/env.h"
#include "printagent/tls/internal.h"

namespace printagent::tls {

std::string roamingConfigDir() {
  for (const char* name : {"AppData", "XDG_CONFIG_HOME"}) {
    std::string dir = base::getEnv(name);
    if (!dir.empty()) return dir;
  }
  const std::string home = base::getEnv("HOME");
  if (home.empty()) return {};
  return base::joinPath(home, ".config");
}

}  // namespace printagent::tls
