// The spool folder on Windows: under the user's LOCALAPPDATA, whose
// inherited ACL gives access to the user alone, as for the TLS folder.
#include "printagent/base/files.h"
#include "printagent/jobs/spool.h"

namespace printagent::jobs {

base::Error makeSpoolDir(const std::string& dir) { return base::makeDirs(dir, 0700); }

}  // namespace printagent::jobs
