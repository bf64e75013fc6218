// The only place where job bytes leave the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "printagent/base/error.h"

namespace printagent::printer {

struct Target {
  std::string ConnType;
  std::string Address;
  std::int64_t Port = 0;  // 0 or less means 9100
  std::string PrinterName;
  // The request came from a web page (it had an Origin): a network printer
  // must then resolve to printer addresses only (printerAddressError).
  bool PrinterAddressesOnly = false;
};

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
  // The printer's line (printer_identity.h), once the printer is known;
  // empty when the job failed before that.
  std::string printerKey;

  static Delivery handedOver(bool confirmed) { return Delivery{{}, confirmed, true}; }
  static Delivery failed(base::Error err, bool mayHavePrinted) { return Delivery{std::move(err), false, mayHavePrinted}; }
  // A failure that a later attempt may mend.
  static Delivery unreachable(base::Error err, bool mayHavePrinted) {
    Delivery d{std::move(err), false, mayHavePrinted};
    d.retryable = true;
    return d;
  }
};

// Sends the job by the target's connection type, after the jobs that came
// before it for the same printer.
Delivery Print(const Target& target, std::string_view data);

// "lan", "wifi" and "network": raw TCP to a network printer.
bool isNetworkType(std::string_view lowerType);

// The line the target's jobs print in, as Delivery::printerKey names it:
// the network printer's address resolved, or the spooler printer's name.
// The errors are those Print gives for the same target.
base::Result<std::string> PrinterKey(const Target& target);

// Names of the installed printers, in the system's order.
base::Result<std::vector<std::string>> ListSystemPrinters();

// Transports, internal to the package. printUSB is called in the printer's
// turn; printLAN takes its turn once the address is resolved.
Delivery printLAN(const Target& target, std::string_view data);
Delivery printUSB(const Target& target, std::string_view data);

}  // namespace printagent::printer
