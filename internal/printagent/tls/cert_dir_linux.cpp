// The TLS folder off Windows: where it is by default, and its permissions.
#include <sys/stat.h>
#include <unistd.h>

#include "printagent/base/env.h"
#include "printagent/tls/internal.h"

namespace printagent::tls {

// AppData when a Windows-like environment sets it, else the XDG
// configuration folder.
std::string roamingConfigDir() {
  for (const char* name : {"AppData", "XDG_CONFIG_HOME"}) {
    std::string dir = base::getEnv(name);
    if (!dir.empty()) return dir;
  }
  const std::string home = base::getEnv("HOME");
  if (home.empty()) return {};
  return base::joinPath(home, ".config");
}

// A folder made earlier under a looser umask, or by hand, would let other
// users list the keys' names and read any file a later write leaves open.
// Someone else's folder, and a sticky one like /tmp, which is shared by
// design, stay as they are.
void restrictCertDir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & 077) == 0) return;
  // Best effort: the key files themselves are 0600 whatever happens here.
  (void)::chmod(dir.c_str(), kDirMode);
}

}  // namespace printagent::tls
