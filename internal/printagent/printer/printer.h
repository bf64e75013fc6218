// The only place where job bytes leave the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "printagent/base/error.h"

namespace printagent::printer {

struct Target {
  std::string ConnType;
  std::string Address;
  std::int64_t Port = 0;  // 0 or less means 9100
  std::string PrinterName;
};

// Sends the job by the target's connection type.
base::Error Print(const Target& target, std::string_view data);

// Names of the installed printers, in the system's order.
base::Result<std::vector<std::string>> ListSystemPrinters();

// Transports, internal to the package.
base::Error printLAN(const Target& target, std::string_view data);
base::Error printUSB(const Target& target, std::string_view data);

}  // namespace printagent::printer
