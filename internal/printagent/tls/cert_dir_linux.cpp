// The TLS folder off Windows: where it is by default, and its permissions.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/tls.h"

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

base::Error CheckCertDir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // made with mode 0700 when needed
    return base::Error("tls dir " + dir + ": " + base::errnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Error("tls dir " + dir + ": not a folder");
  if (st.st_uid != ::geteuid()) {
    return base::errorf("tls dir %s: owned by another user (uid %u), who could replace the CA and keys in it; "
                        "pass -tls-dir with a folder of your own, or leave it out for the default folder",
                        dir.c_str(), static_cast<unsigned>(st.st_uid));
  }
  if ((st.st_mode & 022) != 0) {
    return base::errorf("tls dir %s: group or others may write to it (mode %04o), so another user could replace "
                        "the CA and keys in it; run chmod 700 on it, or pass -tls-dir with a folder of your own",
                        dir.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
  for (const char* name : {"ca.pem", "ca-key.pem", "cert.pem", "key.pem"}) {
    const std::string path = base::joinPath(dir, name);
    struct stat file{};
    if (::lstat(path.c_str(), &file) != 0) continue;  // missing: made anew
    std::string why;
    if (S_ISLNK(file.st_mode)) {
      why = "a symbolic link, not the file itself";
    } else if (!S_ISREG(file.st_mode)) {
      why = S_ISDIR(file.st_mode) ? "" : "not a regular file";  // a folder counts as missing, as before
    } else if (file.st_uid != ::geteuid()) {
      why = base::strformat("owned by another user (uid %u)", static_cast<unsigned>(file.st_uid));
    }
    if (!why.empty()) {
      return base::Error("tls dir " + dir + ": " + name + " is " + why +
                         "; remove it (the agent then makes it anew) or pass -tls-dir with a folder of your own");
    }
  }
  return {};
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
