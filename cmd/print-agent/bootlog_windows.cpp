#include "platform.h"
#include "printagent/base/env.h"
#include "printagent/base/files.h"

namespace printagent::agent {

// The folder GetTempPathW reports: TMP, else TEMP, else the user profile.
std::string bootLogDir() { return base::tempDir(); }

// The temporary folder is the user's own here, so the file is simply appended to.
void appendBootLine(const std::string& path, const std::string& line) { (void)base::appendFile(path, line, 0644); }

}  // namespace printagent::agent
