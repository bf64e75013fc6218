// Writes the diagnose script; its text is diagnose.cmd.in, embedded at build
// time.
#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/wininstall/internal.h"

namespace printagent::wininstall {

base::Error writeDiagnoseScript(const std::string& installDir) {
  return base::writeFile(base::joinPath(installDir, "diagnose.cmd"), kDiagnoseScript, 0755);
}

}  // namespace printagent::wininstall
