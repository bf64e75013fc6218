// Stand-ins until the real implementation lands.
#include "printagent/printer/printer.h"

namespace printagent::printer {
base::Error Print(const Target&, std::string_view) { return base::Error("not implemented"); }
base::Result<std::vector<std::string>> ListSystemPrinters() { return std::vector<std::string>{}; }
base::Error printLAN(const Target&, std::string_view) { return base::Error("not implemented"); }
base::Error printUSB(const Target&, std::string_view) { return base::Error("not implemented"); }
}  // namespace printagent::printer
