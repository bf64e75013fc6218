// What a printer, or the spooler that serves it, says about its state.
// Only what the printer or system reports is filled in; the rest stays
// empty and is left out of the answer, never guessed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printagent/base/error.h"
#include "printagent/printer/printer.h"

namespace printagent::printer {

struct PrinterStatus {
  // Network printers, asked with the ESC/POS real-time status requests.
  std::optional<bool> answered;    // false: no answer in time (not an error)
  std::optional<bool> recognised;  // false: the bytes are not such an answer
  std::optional<std::string> raw;  // the answer bytes in hex, "16 12 12 12"
  std::optional<std::string> drawerSignal;  // "low" or "high"

  std::optional<bool> online;
  std::optional<bool> coverOpen;
  std::optional<std::string> paper;  // "ok", "near_end" or "out"
  std::optional<bool> paperJam;
  std::optional<bool> error;
  std::optional<bool> paused;

  // Spoolers.
  std::optional<std::string> state;  // CUPS: "idle", "processing" or "stopped"
  std::optional<std::vector<std::string>> stateReasons;  // CUPS keywords
  std::optional<long long> jobsWaiting;
};

// Asks the printer (network) or its spooler. Errors are those of Print for
// the same printer: "connect ...", "open printer: ...", busy.
base::Result<PrinterStatus> QueryStatus(const Destination& destination);

// The four status bytes, in the order asked (printer, off-line, error,
// paper sensor), as Epson-compatible printers lay them out.
PrinterStatus decodeRealTimeStatus(std::string_view answer);

// Transports, internal to the package.
base::Result<PrinterStatus> lanStatus(const Destination& destination);
base::Result<PrinterStatus> spoolerStatus(const Target& target);

}  // namespace printagent::printer
