// Values of a target that no printer can be reached by, refused before any
// look-up or spooler call, so a hostile request costs nothing more than its
// body and its error text stays short.
#pragma once

#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::printer {

// The longest network address that can name a printer: a host name of 253
// bytes in brackets, with a port.
inline constexpr std::size_t kMaxAddressBytes = 253 + 2 + 6;
// The longest printer name the Windows spooler takes, in UTF-16 units.
inline constexpr std::size_t kMaxPrinterNameUnits = 220;

// A network printer's address (trimmed as printLAN trims it): longer than
// kMaxAddressBytes, or holding a byte a host name cannot (a control
// character, a byte that is not UTF-8), gives
// "connect <its first 64 bytes>…: invalid address". A NUL in particular
// would end the name early for the resolver while the log shows all of it.
base::Error checkAddress(std::string_view address);

// A spooler printer's name (trimmed): longer than kMaxPrinterNameUnits
// gives "open printer: printer name longer than 220 characters".
base::Error checkPrinterName(std::string_view name);

}  // namespace printagent::printer
