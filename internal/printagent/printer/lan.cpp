// Raw TCP jobs to network receipt printers: one connection per job, the
// bytes written unchanged, then the hand-over confirmed by the printer
// closing its side, as spoolers' socket backends wait for it.
#include <array>

#include "printagent/printer/network_printer.h"
#include "printagent/printer/printer.h"
#include "printagent/printer/printer_line.h"

namespace printagent::printer {

namespace {

// Writing the whole job, counted from the connect's end. A receipt printer
// takes a ticket in milliseconds and a large raster job at its print speed.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// How long the printer may take to close its side once it has read our end
// of file. Printers close within milliseconds of reading it; 3 s also
// covers one still reading the last of a large job from its buffers, and
// bounds what a printer that never closes adds to each job in its line.
// Past it the job counts as printed, unconfirmed.
constexpr auto kHandOverTimeout = std::chrono::seconds(3);

base::Error notTaken(std::size_t sent, const base::Error& cause) {
  return base::Error::wrap(
      base::strformat("write: the printer closed the connection before taking the whole job (%zu bytes sent)", sent),
      cause, base::Code::not_taken);
}

// Reads, and drops, whatever the printer says until it closes its side.
// True when it did; false when it kept the connection open past the bound.
base::Result<bool> awaitPrinterClose(PrinterSocket& socket) {
  const Clock::time_point deadline = Clock::now() + kHandOverTimeout;
  std::array<char, 512> dropped;
  for (;;) {
    const auto got = socket.receive(dropped.data(), dropped.size(), deadline);
    if (!got.ok()) return got.error();
    if (!got->has_value()) return false;
    if (**got == 0) return true;
  }
}

// Every failure once the printer is known is one a later attempt may mend:
// the printer is off, busy or restarting.
Delivery printInTurn(const NetworkPrinter& printer, std::string_view data) {
  const auto turn = printerLines().waitTurn(printer.key, Clock::now() + kTurnTimeout);
  if (!turn) return Delivery::unreachable(busyError(), false);

  base::Result<PrinterSocket> socket = printer.connect();  // closed on every path
  if (!socket.ok()) return Delivery::unreachable(socket.error(), false);

  std::size_t sent = 0;
  if (base::Error err = socket->sendAll(data, Clock::now() + kWriteTimeout, sent)) {
    // A printer that stops reading mid-job has not taken it either.
    if (err.text() == kTimeoutText) {
      return Delivery::unreachable(base::Error::wrap("write", err, base::Code::not_taken), true);
    }
    return Delivery::unreachable(notTaken(sent, err), true);
  }
  socket->shutdownSend();
  const base::Result<bool> closed = awaitPrinterClose(*socket);
  if (!closed.ok()) return Delivery::unreachable(notTaken(sent, closed.error()), true);
  return Delivery::handedOver(*closed);
}

}  // namespace

Delivery printLAN(const Destination& destination, std::string_view data) {
  return printInTurn(*destination.network, data);
}

}  // namespace printagent::printer
