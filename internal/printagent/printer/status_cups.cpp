// A CUPS queue's state, as the scheduler knows it: the printer state, its
// state reasons and the jobs waiting.
#include <cstring>

#include "printagent/printer/scheduler_cups.h"
#include "printagent/printer/spooler.h"
#include "printagent/printer/status.h"

namespace printagent::printer {

namespace {

// A reason without its "-error", "-warning" or "-report" suffix.
std::string_view reasonKeyword(std::string_view reason) {
  // At most one suffix is cut: "media-empty-error" gives "media-empty", and a bare keyword comes
  // back whole. The result is a view into the caller's string.
  for (const std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (reason.ends_with(suffix)) return reason.substr(0, reason.size() - suffix.size());
  }
  return reason;
}

// Sets every flag even for an empty list, which reads as online with paper ok. It needs
// status.state filled in first, because a stopped queue counts as paused.
void applyReasons(PrinterStatus& status, const std::vector<std::string>& reasons) {
  bool offline = false, cover = false, jam = false, error = false, paused = false;
  std::string paper = "ok";
  for (const std::string& reason : reasons) {
    const std::string_view keyword = reasonKeyword(reason);
    offline = offline || keyword == "offline";
    cover = cover || keyword == "cover-open" || keyword == "door-open";
    jam = jam || keyword == "media-jam";
    paused = paused || keyword == "paused";
    // Severity is taken from the full reason, since the keyword has lost its suffix;
    // "media-low-warning" is not an error.
    error = error || std::string_view(reason).ends_with("-error");
    if (keyword == "media-empty" || keyword == "media-needed") paper = "out";
    // Replaces only "ok", so that "out" wins whichever of the two reasons comes first.
    if (keyword == "media-low" && paper == "ok") paper = "near_end";
  }
  status.online = !offline;
  status.coverOpen = cover;
  status.paperJam = jam;
  status.error = error;
  status.paper = paper;
  status.paused = paused || status.state == "stopped";
}

}  // namespace

base::Result<PrinterStatus> spoolerStatus(const Target& target) {
  const std::string& name = target.name;
  // No scheduler means no queues, as printing says: the socket's errno
  // ("Host is down") would only mislead.
  const SchedulerConnection http = connectScheduler();
  if (!http) return base::Error::wrap("open printer", base::Error(kUnknownQueue));
  // Not null here: a connection exists only when libcups was found.
  const LibCups& cups = *libcups();
  const base::Result<std::string> uri = queueURI(name);
  if (!uri.ok()) return base::Error::wrap("open printer", uri.error());

  static const char* const kAttributes[] = {"printer-state", "printer-state-reasons", "queued-job-count"};
  ipp_t* request = cups.ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri->c_str());
  cups.ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kAttributes);
  ipp_t* response = cups.cupsDoRequest(http.get(), request, "/");  // frees the request
  // Statuses up to this one are successes, including those where the scheduler ignored or replaced
  // some attributes.
  if (response == nullptr || cups.cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    cups.ippDelete(response);
    return base::Error::wrap("open printer", lastCupsError(kUnknownQueue));
  }

  PrinterStatus status;
  std::vector<std::string> reasons;
  for (ipp_attribute_t* attr = cups.ippFirstAttribute(response); attr != nullptr;
       attr = cups.ippNextAttribute(response)) {
    const char* attrName = cups.ippGetName(attr);
    // Separators between attribute groups have no name.
    if (attrName == nullptr) continue;
    if (std::strcmp(attrName, "printer-state") == 0) {
      const int state = cups.ippGetInteger(attr, 0);
      // A value other than idle or processing is shown as "stopped", and so as paused too.
      status.state = state == IPP_PSTATE_IDLE ? "idle" : state == IPP_PSTATE_PROCESSING ? "processing" : "stopped";
    } else if (std::strcmp(attrName, "queued-job-count") == 0) {
      status.jobsWaiting = cups.ippGetInteger(attr, 0);
    } else if (std::strcmp(attrName, "printer-state-reasons") == 0) {
      for (int i = 0; i < cups.ippGetCount(attr); ++i) {
        const char* reason = cups.ippGetString(attr, i, nullptr);
        // "none" is the keyword for having no reasons, so it is dropped and the list stays empty.
        // The rest are copied, because the strings belong to the response that is deleted below.
        if (reason != nullptr && std::strcmp(reason, "none") != 0) reasons.emplace_back(reason);
      }
    }
  }
  cups.ippDelete(response);
  // Runs after the loop because the state may arrive after the reasons, and before the move
  // because that empties the list.
  applyReasons(status, reasons);
  status.stateReasons = std::move(reasons);
  return status;
}

}  // namespace printagent::printer
