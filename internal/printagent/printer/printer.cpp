#include "printagent/printer/printer.h"

#include "printagent/printer/network_printer.h"
#include "printagent/printer/printer_identity.h"
#include "printagent/printer/printer_line.h"

namespace printagent::printer {

namespace {

// The spoolers' own words say what went wrong; the code says whose fault.
base::Error spoolerFault(base::Error err) {
  return err.code() == base::Code::none ? err.withCode(base::Code::spooler_error) : err;
}

Delivery printSpoolerInTurn(const Destination& destination, std::string_view data) {
  const auto turn = printerLines().waitTurn(destination.key, std::chrono::steady_clock::now() + kTurnTimeout);
  if (!turn) return Delivery::failed(busyError(), false);
  Delivery delivery = printUSB(destination.target, data);
  delivery.err = spoolerFault(delivery.err);
  return delivery;
}

}  // namespace

base::Result<Destination> findPrinter(const Target& target) {
  if (target.kind == Kind::spooler) return Destination{target, spoolerPrinterKey(target.name), nullptr};
  base::Result<NetworkPrinter> printer = findNetworkPrinter(target);
  if (!printer.ok()) return printer.error();
  std::string key = printer->key;
  return Destination{target, std::move(key), std::make_shared<const NetworkPrinter>(std::move(*printer))};
}

Delivery Print(const Destination& destination, std::string_view data) {
  // An empty job is refused before anything is asked of the printer.
  if (data.empty()) return Delivery::failed(base::Error("empty print data", base::Code::invalid_data), false);
  if (destination.target.kind == Kind::network) return printLAN(destination, data);
  return printSpoolerInTurn(destination, data);
}

Delivery Print(const Target& target, std::string_view data) {
  const base::Result<Destination> destination = findPrinter(target);
  if (!destination.ok()) return Delivery::failed(destination.error(), false);
  return Print(*destination, data);
}

}  // namespace printagent::printer
