// Connections to the CUPS scheduler, the Linux counterpart of the Windows
// spooler. The scheduler is the one libcups is configured for (CUPS_SERVER,
// client.conf, else the local socket); only its own queues are used, never
// printers browsed on the network.
#pragma once

#include "printagent/printer/libcups_cups.h"

#include <memory>
#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::printer {

struct HttpCloser {
  void operator()(http_t* http) const { libcups()->httpClose(http); }
};
using SchedulerConnection = std::unique_ptr<http_t, HttpCloser>;

// A new connection of this call's own; null when no scheduler answers or
// libcups is not installed.
SchedulerConnection connectScheduler();

// The calling thread's last libcups error text, or `fallback` when libcups
// has none.
base::Error lastCupsError(std::string_view fallback);

// The scheduler's own text for a queue it does not have.
inline constexpr const char* kUnknownQueue = "The printer or class does not exist.";

// The queue's ipp:// URI at the scheduler; an error for a name that cannot
// be a queue's.
base::Result<std::string> queueURI(const std::string& name);

// Whether the name can be a CUPS queue name at all (the scheduler's own rule:
// at most 127 bytes, no control characters, space, / \ ? ' " or #). Names
// that fail never reach a request.
bool isQueueName(std::string_view name);

}  // namespace printagent::printer
