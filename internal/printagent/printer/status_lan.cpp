// Real-time status of a network receipt printer: DLE EOT 1 to 4 on a
// connection of its own, in the printer's turn, so the requests never land
// inside another job's bytes.
#include <string>

#include "printagent/printer/network_printer.h"
#include "printagent/printer/printer_line.h"
#include "printagent/printer/status.h"

namespace printagent::printer {

namespace {

// DLE EOT n for n = 1 (printer), 2 (off-line), 3 (error), 4 (paper sensor).
constexpr std::string_view kStatusRequests("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12);
constexpr std::size_t kAnswerBytes = 4;
// Each answer byte must come within this of the one before (of the request
// for the first). Printers answer real-time requests within milliseconds,
// even off line; 2 s covers a busy Wi-Fi, and a printer that does not speak
// DLE EOT costs that once.
constexpr auto kAnswerTimeout = std::chrono::seconds(2);

}  // namespace

base::Result<PrinterStatus> lanStatus(const Destination& destination) {
  const NetworkPrinter* printer = destination.network.get();
  const auto turn = printerLines().waitTurn(printer->key, Clock::now() + kTurnTimeout);
  if (!turn) return busyError();
  base::Result<PrinterSocket> socket = printer->connect();
  if (!socket.ok()) return socket.error();

  std::size_t sent = 0;
  if (base::Error err = socket->sendAll(kStatusRequests, Clock::now() + kAnswerTimeout, sent)) {
    return base::Error::wrap("write", err);
  }
  // The answers may arrive one by one or split across reads.
  std::string answer;
  char buffer[kAnswerBytes];
  while (answer.size() < kAnswerBytes) {
    const auto got = socket->receive(buffer, kAnswerBytes - answer.size(), Clock::now() + kAnswerTimeout);
    if (!got.ok() || !got->has_value() || **got == 0) break;  // what came so far is the answer
    answer.append(buffer, **got);
  }
  socket->shutdownSend();
  return decodeRealTimeStatus(answer);
}

}  // namespace printagent::printer
