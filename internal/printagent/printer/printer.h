// The only place where job bytes leave the agent.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "printagent/base/error.h"
#include "printagent/printer/target.h"

namespace printagent::printer {

struct NetworkPrinter;

// What became of one job.
struct Delivery {
  base::Error err;  // empty when the printer or spooler took the whole job
  // The printer closed its side after the job (network), or the spooler
  // accepted the whole document. False on success means the printer kept
  // the connection open, so nothing confirms that it took the job.
  bool confirmed = false;
  // Some of the job may have reached the printer. False only when the job
  // failed before any byte left the agent, so sending it again cannot
  // print it twice.
  bool mayHavePrinted = false;
  // Trying the same job again later may succeed: the printer could not be
  // reached, was busy, or did not take the whole job. False for faults of
  // the request itself (address, type) and for every success.
  bool retryable = false;

  static Delivery handedOver(bool confirmed) { return Delivery{{}, confirmed, true}; }
  static Delivery failed(base::Error err, bool mayHavePrinted) { return Delivery{std::move(err), false, mayHavePrinted}; }
  // A failure that a later attempt may mend.
  static Delivery unreachable(base::Error err, bool mayHavePrinted) {
    Delivery d{std::move(err), false, mayHavePrinted};
    d.retryable = true;
    return d;
  }
};

// A target whose printer is found: a network printer's name resolved (once:
// the connect in its turn resolves nothing), and the line its jobs print
// in, which names "the same printer" (printer_identity.h).
struct Destination {
  Target target;
  std::string key;
  std::shared_ptr<const NetworkPrinter> network;  // network printers only
};

// Errors: "connect <address>:<port>: ..." when the name does not resolve in
// time, is malformed, or (printerAddressesOnly) is not a printer address.
base::Result<Destination> findPrinter(const Target& target);

// Sends the job after the jobs that came before it for the same printer.
Delivery Print(const Destination& destination, std::string_view data);
// Finds the printer, then prints: a kept job's attempt, which resolves
// the name again as the printer may have moved.
Delivery Print(const Target& target, std::string_view data);

// Names of the installed printers, in the system's order.
base::Result<std::vector<std::string>> ListSystemPrinters();

// Transports, internal to the package, each called in the printer's turn
// but printLAN, which takes its own after the connect's preparations.
Delivery printLAN(const Destination& destination, std::string_view data);
Delivery printUSB(const Target& target, std::string_view data);

}  // namespace printagent::printer
