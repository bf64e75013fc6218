// POST /printers/status: what a printer, or its spooler, says about itself.
// Addressed as /print is; the only route that sends a printer status
// requests.
#include "printagent/base/log.h"
#include "printagent/base/log_field.h"
#include "printagent/envelope.h"
#include "printagent/print_request.h"
#include "printagent/print_target.h"
#include "printagent/printer/status.h"
#include "printagent/server.h"

namespace printagent {

namespace {

// The fields the printer or system reported, and no others.
nlohmann::json statusJSON(const printer::PrinterStatus& s) {
  nlohmann::json out = nlohmann::json::object();
  const auto put = [&](const char* key, const auto& field) {
    if (field) out[key] = *field;
  };
  put("answered", s.answered);
  put("recognised", s.recognised);
  put("raw", s.raw);
  put("online", s.online);
  put("cover_open", s.coverOpen);
  put("paper", s.paper);
  put("paper_jam", s.paperJam);
  put("error", s.error);
  put("paused", s.paused);
  put("drawer_signal", s.drawerSignal);
  put("state", s.state);
  put("state_reasons", s.stateReasons);
  put("jobs_waiting", s.jobsWaiting);
  return out;
}

}  // namespace

void Server::handlePrinterStatus(Response& w, Request& r) const {
  if (r.method_string() != "POST") return writeMethodNotAllowed(w);
  const auto req = decodePrintRequest(r.body());
  if (!req.ok()) return writeErr(w, http::status::bad_request, "invalid json");
  const printer::Target target = targetOf(*req, fromPage(r));
  base::logRequestf("[status] type=%s addr=%s name=%s", base::logField(target.ConnType).c_str(),
             base::logField(target.Address).c_str(), base::logField(target.PrinterName).c_str());
  const base::Result<printer::PrinterStatus> status = printer::QueryStatus(target);
  if (!status.ok()) return writeErr(w, http::status::bad_request, status.error().text());
  writeOK(w, statusJSON(*status));
}

}  // namespace printagent
