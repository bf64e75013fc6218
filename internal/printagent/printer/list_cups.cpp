// The queues of the CUPS scheduler, in the scheduler's order.
#include <cstring>
#include <vector>

#include "printagent/printer/printer.h"
#include "printagent/printer/scheduler_cups.h"

namespace printagent::printer {

base::Result<std::vector<std::string>> ListSystemPrinters() {
  std::vector<std::string> names;
  // No scheduler is like a machine without printers.
  const SchedulerConnection http = connectScheduler();
  if (!http) return names;
  const LibCups& cups = *libcups();

  ipp_t* request = cups.ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  ipp_t* response = cups.cupsDoRequest(http.get(), request, "/");  // frees the request
  const ipp_status_t status = cups.cupsLastError();
  if (response == nullptr || status > IPP_STATUS_OK_CONFLICTING) {
    cups.ippDelete(response);
    // The scheduler answers "not found" when it has no queues at all.
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return names;
    return base::Error::wrap("enum printers", lastCupsError("no answer from the scheduler"));
  }
  for (ipp_attribute_t* attr = cups.ippFirstAttribute(response); attr != nullptr;
       attr = cups.ippNextAttribute(response)) {
    const char* attrName = cups.ippGetName(attr);
    if (attrName == nullptr || std::strcmp(attrName, "printer-name") != 0) continue;
    const char* value = cups.ippGetString(attr, 0, nullptr);
    if (value != nullptr && *value != '\0') names.emplace_back(value);
  }
  cups.ippDelete(response);
  return names;
}

}  // namespace printagent::printer
