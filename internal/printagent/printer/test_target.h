// Printers addressed as a request addresses them, for the printer tests:
// the fields parsed into a Target, the printer found, then the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "printagent/printer/printer.h"
#include "printagent/printer/status.h"

namespace printagent::printer {

inline base::Result<Destination> destinationOf(std::string_view type, std::string_view address, std::int64_t port,
                                               std::string_view name = "", bool fromPage = false) {
  base::Result<Target> target = parseTarget(type, address, port, name, fromPage);
  if (!target.ok()) return target.error();
  return findPrinter(*target);
}

inline Delivery printTo(std::string_view type, std::string_view address, std::int64_t port, std::string_view data,
                        bool fromPage = false) {
  const base::Result<Destination> destination = destinationOf(type, address, port, "", fromPage);
  if (!destination.ok()) return Delivery::failed(destination.error(), false);
  return Print(*destination, data);
}

inline base::Result<PrinterStatus> statusOf(std::string_view type, std::string_view address, std::int64_t port) {
  const base::Result<Destination> destination = destinationOf(type, address, port);
  if (!destination.ok()) return destination.error();
  return QueryStatus(*destination);
}

}  // namespace printagent::printer
