// What the print and status routes read from a request besides its body.
#pragma once

#include "printagent/base/error.h"
#include "printagent/httpserver/handler.h"
#include "printagent/app/print_request.h"
#include "printagent/printer/target.h"

namespace printagent::app {

// The body's addressing fields as one printer value (printer::parseTarget).
// fromPage: the request carried an Origin, so a network printer must be at
// a printer address.
base::Result<printer::Target> targetOf(const printRequest& req, bool fromPage);

// Whether a browser sent the request: browsers put an Origin on every
// cross-origin request and every POST; curl, scripts and the installer do not.
bool fromPage(const httpserver::Request& r);

// The body of a print or status route decoded, or "invalid json" (code
// invalid_json) with what exactly was wrong as its detail. Decodes in
// place, as decodePrintRequest does.
base::Result<printRequest> decodeRouteBody(std::string& body);

}  // namespace printagent::app
