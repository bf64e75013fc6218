// Finding and reaching a network printer: the address of a target resolved
// once, before the job waits for its turn, so the printer's line is known
// and the connect that follows in its turn resolves nothing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "printagent/base/asio.h"
#include "printagent/base/error.h"
#include "printagent/printer/printer.h"
#include "printagent/printer/printer_socket.h"

namespace printagent::printer {

// The dial, name resolution included, as one bound; the wait for the
// printer's turn between the two is not counted.
inline constexpr auto kDialTimeout = std::chrono::seconds(5);

struct NetworkPrinter {
  std::string endpoint;  // "address:port" as the errors show it
  std::vector<tcp::endpoint> addresses;  // in the order they are tried
  std::string key;  // its line (printer_identity.h)
  Clock::duration resolveTook{};

  // Connects to the first address that answers, within what the resolution
  // left of the dial's time. Errors read "connect <endpoint>: ...".
  base::Result<PrinterSocket> connect() const;
};

// Local print bridges listen on this PC's loopback at these ports.
inline constexpr unsigned short kBridgePortFirst = 9100;
inline constexpr unsigned short kBridgePortLast = 9109;

// Why the address is no printer's, or "" when it may be one. Receipt
// printers live on the LAN: a page must not reach this PC's own services
// (loopback, the unspecified address, which reaches them too) or the
// link-local range (cloud metadata, auto-configured devices) through the
// agent. Loopback at kBridgePortFirst..kBridgePortLast is allowed.
std::string printerAddressError(const tcp::endpoint& endpoint);

// The target's printer: "connect <endpoint>: ..." when the endpoint is
// malformed or the name does not resolve in time. With
// printerAddressesOnly, every address
// the name resolves to must pass printerAddressError, or it is
// "connect <endpoint>: not a printer address: ..." before any connect.
base::Result<NetworkPrinter> findNetworkPrinter(const Target& target);

}  // namespace printagent::printer
