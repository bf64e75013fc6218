// Jobs for printers installed in CUPS: one raw document in one job, so the
// bytes reach the printer unchanged and no filter renders them.
#include "printagent/printer/printer.h"
#include "printagent/printer/scheduler_cups.h"
#include "printagent/printer/spooler.h"

namespace printagent::printer {

namespace {

constexpr const char* kJobTitle = "Marvek Receipt";

// Asks the scheduler about the queue itself, so an unknown name fails here
// rather than sending libcups to look for printers on the network.
base::Error openPrinter(const LibCups& cups, http_t* http, const std::string& name) {
  const base::Result<std::string> uri = queueURI(name);
  if (!uri.ok()) return uri.error();
  ipp_t* request = cups.ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri->c_str());
  cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  cups.ippDelete(cups.cupsDoRequest(http, request, "/"));  // frees the request
  if (cups.cupsLastError() > IPP_STATUS_OK_CONFLICTING) return lastCupsError(kUnknownQueue);
  return {};
}

// A job whose document never started is cancelled, so no empty job is left
// waiting in the queue.
class CreatedJob {
 public:
  CreatedJob(http_t* http, const std::string& name, int id) : http_(http), name_(name), id_(id) {}
  ~CreatedJob() {
    if (!documentStarted_) libcups()->cupsCancelJob2(http_, name_.c_str(), id_, 0);
  }
  CreatedJob(const CreatedJob&) = delete;
  CreatedJob& operator=(const CreatedJob&) = delete;
  void documentStarted() { documentStarted_ = true; }

 private:
  http_t* http_;
  const std::string& name_;
  int id_;
  bool documentStarted_ = false;
};

// Ends the document on every path; as with the Windows spooler a failed
// write still ends it normally and the scheduler keeps what it received.
class OpenDocument {
 public:
  OpenDocument(http_t* http, const std::string& name) : http_(http), name_(name) {}
  ~OpenDocument() {
    if (!finished_) libcups()->cupsFinishDocument(http_, name_.c_str());
  }
  OpenDocument(const OpenDocument&) = delete;
  OpenDocument& operator=(const OpenDocument&) = delete;
  // The scheduler answers the whole document here, so its verdict counts.
  base::Error finish() {
    finished_ = true;
    if (libcups()->cupsFinishDocument(http_, name_.c_str()) > IPP_STATUS_OK_CONFLICTING) {
      return base::Error::wrap("write", lastCupsError("the scheduler refused the document"));
    }
    return {};
  }

 private:
  http_t* http_;
  const std::string& name_;
  bool finished_ = false;
};

}  // namespace

Delivery printUSB(const Target& target, std::string_view data) {
  const std::string& name = target.name;

  // No scheduler means no queues, as the printer list shows: the name is
  // unknown, and the socket's errno ("Host is down") would only mislead.
  const SchedulerConnection http = connectScheduler();
  if (!http) return Delivery::failed(base::Error::wrap("open printer", base::Error(kUnknownQueue)), false);
  const LibCups& cups = *libcups();
  if (base::Error err = openPrinter(cups, http.get(), name)) {
    return Delivery::failed(base::Error::wrap("open printer", err), false);
  }

  const int jobId = cups.cupsCreateJob(http.get(), name.c_str(), kJobTitle, 0, nullptr);
  if (jobId == 0) return Delivery::failed(base::Error::wrap("start doc", lastCupsError("job not created")), false);
  CreatedJob job(http.get(), name, jobId);

  if (cups.cupsStartDocument(http.get(), name.c_str(), jobId, kJobTitle, CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
    return Delivery::failed(base::Error::wrap("start doc", lastCupsError("document not started")), false);
  }
  job.documentStarted();
  OpenDocument document(http.get(), name);

  const base::Error err = writeAll(data, [&](const char* bytes, std::size_t size) {
    // libcups sends everything it is given or fails.
    if (cups.cupsWriteRequestData(http.get(), bytes, size) != HTTP_STATUS_CONTINUE) {
      return WriteStep{0, lastCupsError("connection to the scheduler lost")};
    }
    return WriteStep{size, {}};
  });
  // From here the scheduler holds a document it may print.
  if (err) return Delivery::failed(err, true);
  if (base::Error refused = document.finish()) return Delivery::failed(refused, true);
  return Delivery::handedOver(true);  // the scheduler accepted the whole document
}

}  // namespace printagent::printer
