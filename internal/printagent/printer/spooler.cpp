/*
 * Feeds a job to a platform's write call, offering what is left after each partial write.
 */
#include "printagent/printer/spooler.h"

#include <algorithm>

#include "printagent/base/strings.h"

namespace printagent::printer {

base::Error writeAll(std::string_view data, const SpoolerWrite& write) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t remaining = data.size() - done;
    const WriteStep step = write(data.data() + done, remaining);
    if (step.err) return base::Error::wrap("write", step.err);
    if (step.written == 0) {
      return base::errorf("write: short write (%llu of %llu bytes)", static_cast<unsigned long long>(done),
                          static_cast<unsigned long long>(data.size()));
    }
    // Capped so that done stays within data.size() even if a write reports more than it was
    // offered.
    done += std::min(step.written, remaining);
  }
  return {};
}

}  // namespace printagent::printer
