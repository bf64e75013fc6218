// The spool folder off Windows: 0700, as job bytes are the shop's business.
#include <sys/stat.h>
#include <unistd.h>

#include "printagent/base/files.h"
#include "printagent/jobs/spool.h"

namespace printagent::jobs {

base::Error makeSpoolDir(const std::string& dir) {
  if (base::Error err = base::makeDirs(dir, 0700)) return err;
  // A folder made earlier under a looser mode, or by hand, is narrowed.
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), 0700);
  }
  return {};
}

}  // namespace printagent::jobs
