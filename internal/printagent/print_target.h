// The printer a print or status request addresses.
#pragma once

#include "printagent/httpserver/handler.h"
#include "printagent/print_request.h"
#include "printagent/printer/printer.h"

namespace printagent {

// The type trimmed and lower-cased ("lan" when blank), the address and
// printer name trimmed, the port as sent. fromPage: the request carried an
// Origin, so a network printer must be at a printer address.
printer::Target targetOf(const printRequest& req, bool fromPage);

// Whether a browser sent the request: browsers put an Origin on every
// cross-origin request and every POST; curl, scripts and the installer do not.
bool fromPage(const httpserver::Request& r);

}  // namespace printagent
