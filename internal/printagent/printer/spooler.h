// Portable pieces of the spooler transport and the printer list, shared by
// the Windows and CUPS files so both platforms behave alike.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "printagent/base/error.h"
#include "printagent/printer/printer.h"

namespace printagent::printer {

// What one spooler write call did: bytes accepted, or why it failed.
struct WriteStep {
  std::size_t written = 0;
  base::Error err;
};
using SpoolerWrite = std::function<WriteStep(const char* data, std::size_t size)>;

// Hands the whole job to the spooler, calling `write` with the remaining
// bytes while it makes progress. A call that fails gives "write: ..."; one
// that accepts nothing stops the job as a short write, so a job the spooler
// only took in part is never reported as printed.
base::Error writeAll(std::string_view data, const SpoolerWrite& write);

}  // namespace printagent::printer
