// The printer a print or status request addresses.
#pragma once

#include "printagent/print_request.h"
#include "printagent/printer/printer.h"

namespace printagent {

// The type trimmed and lower-cased ("lan" when blank), the address and
// printer name trimmed, the port as sent.
printer::Target targetOf(const printRequest& req);

}  // namespace printagent
