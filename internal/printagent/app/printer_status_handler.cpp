// POST /printers/status: what a printer, or its spooler, says about itself.
// Addressed as /print is, and refused as /print refuses; the only route
// that sends a printer status requests.
#include "printagent/base/log.h"
#include "printagent/base/log_field.h"
#include "printagent/app/envelope.h"
#include "printagent/app/print_request.h"
#include "printagent/app/print_target.h"
#include "printagent/printer/status.h"
#include "printagent/app/server.h"

namespace printagent::app {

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

Response Server::handlePrinterStatus(Request& r) const {
  if (r.method_string() != "POST") return methodNotAllowed();
  const auto req = decodeRouteBody(r.body());
  if (!req.ok()) return errorAnswer(http::status::bad_request, req.error());
  const base::Result<printer::Target> target = targetOf(*req, fromPage(r));
  if (!target.ok()) return errorAnswer(http::status::bad_request, target.error());
  base::logRequestf("[status] type=%s addr=%s name=%s", base::logField(target->connType).c_str(),
                    base::logField(target->address).c_str(), base::logField(target->name).c_str());
  const base::Result<printer::Destination> destination = printer::findPrinter(*target);
  if (!destination.ok()) return errorAnswer(http::status::bad_request, destination.error());
  const base::Result<printer::PrinterStatus> status = printer::QueryStatus(*destination);
  if (!status.ok()) return errorAnswer(http::status::bad_request, status.error());
  return okAnswer(statusJSON(*status));
}

}  // namespace printagent::app
