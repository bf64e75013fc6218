// Stand-in until the real implementation lands.
#include "printagent/wininstall/install.h"

namespace printagent::wininstall {
base::Result<std::string> Install(std::string_view) { return base::Error("not implemented"); }
std::string InstallLogPath() { return {}; }
}  // namespace printagent::wininstall
