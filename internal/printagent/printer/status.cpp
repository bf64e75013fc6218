/*
 * Sends a status query down the network or the spooler path, and decodes the four real-time answer
 * bytes of a receipt printer. Decoding is all or nothing: with a wrong length or wrong fixed bits
 * the raw bytes are kept, but the state fields stay empty.
 */
#include "printagent/printer/status.h"

#include "printagent/base/strings.h"

namespace printagent::printer {

namespace {

// Bits 1 and 4 of every answer are fixed on, bits 0 and 7 fixed off.
constexpr unsigned kFixedMask = 0x93;
// 0x16 & 0x93 gives 0x12 and passes; 0x13 & 0x93 gives 0x13 and does not.
constexpr unsigned kFixedBits = 0x12;

std::string hexBytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    out += base::strformat("%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

base::Result<PrinterStatus> QueryStatus(const Destination& destination) {
  if (destination.target.kind == Kind::network) return lanStatus(destination);
  base::Result<PrinterStatus> status = spoolerStatus(destination.target);
  // Only an error without a code becomes spooler_error; a more specific code is passed on as it
  // is.
  if (!status.ok() && status.error().code() == base::Code::none) {
    return status.error().withCode(base::Code::spooler_error);
  }
  return status;
}

PrinterStatus decodeRealTimeStatus(std::string_view answer) {
  PrinterStatus status;
  status.answered = !answer.empty();
  if (answer.empty()) return status;
  status.raw = hexBytes(answer);
  bool recognised = answer.size() == 4;
  for (const char c : answer) recognised = recognised && (static_cast<unsigned char>(c) & kFixedMask) == kFixedBits;
  if (!recognised) {
    status.recognised = false;
    return status;
  }
  const auto printerByte = static_cast<unsigned char>(answer[0]);
  const auto offlineByte = static_cast<unsigned char>(answer[1]);
  const auto errorByte = static_cast<unsigned char>(answer[2]);
  const auto paperByte = static_cast<unsigned char>(answer[3]);

  status.drawerSignal = (printerByte & 0x04) != 0 ? "high" : "low";  // drawer connector pin 3
  status.online = (printerByte & 0x08) == 0;
  status.coverOpen = (offlineByte & 0x04) != 0;
  // Tested before near end because both can be set: 0x7e has the 0x60 and the 0x0C bits, and reads
  // as out.
  if ((paperByte & 0x60) != 0 || (offlineByte & 0x20) != 0) {  // roll end, or stopped at paper end
    status.paper = "out";
  } else if ((paperByte & 0x0C) != 0) {
    status.paper = "near_end";
  } else {
    status.paper = "ok";
  }
  // Off-line status: an error occurred; error status: cutter, unrecoverable
  // or automatically recoverable error.
  status.error = (offlineByte & 0x40) != 0 || (errorByte & 0x68) != 0;
  return status;
}

}  // namespace printagent::printer
