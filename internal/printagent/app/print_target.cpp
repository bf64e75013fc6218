/*
 * Gathers what the print and status routes take from a request: the decoded body, the printer it
 * addresses and whether it carries an Origin header.
 */
#include "printagent/app/print_target.h"

namespace printagent::app {

base::Result<printer::Target> targetOf(const printRequest& req, bool fromPage) {
  return printer::parseTarget(req.ConnType, req.Address, req.Port, req.PrinterName, fromPage);
}

bool fromPage(const httpserver::Request& r) { return r.find(http::field::origin) != r.end(); }

// The detail is the cause's text where the error has one.
base::Result<printRequest> decodeRouteBody(std::string& body) {
  base::Result<printRequest> req = decodePrintRequest(body);
  if (req.ok()) return req;
  const base::Error& err = req.error();
  return base::Error("invalid json", base::Code::invalid_json).withDetail(err.cause() ? err.cause()->text() : err.text());
}

}  // namespace printagent::app
