#include "printagent/printer/network_printer.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "printagent/base/address.h"
#include "printagent/base/strings.h"
#include "printagent/base/system_error.h"
#include "printagent/printer/printer_identity.h"

namespace printagent::printer {

namespace {

// What a resolver thread hands back; shared so an abandoned thread can still
// finish writing into it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  tcp::resolver::results_type results;
  std::string error;
};

// Name resolution cannot be cancelled, so it runs on a thread of its own
// that is left to finish alone when the dial time-out passes first.
base::Result<std::vector<tcp::endpoint>> resolve(const base::HostPort& target, Clock::time_point deadline) {
  boost::system::error_code ec;
  const net::ip::address literal = net::ip::make_address(target.host, ec);
  if (!ec) return std::vector<tcp::endpoint>{{literal, target.port}};

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, target] {
    net::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code err;
    auto results = resolver.resolve(target.host, std::to_string(target.port), tcp::resolver::numeric_service, err);
    std::lock_guard lock(lookup->mu);
    lookup->results = std::move(results);
    if (err) lookup->error = "lookup " + target.host + ": " + base::systemErrorText(err);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return base::Error(kTimeoutText, base::Code::printer_unreachable);
  }
  if (!lookup->error.empty()) return base::Error(lookup->error, base::Code::printer_unreachable);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
  // IPv4 first: receipt printers speak IPv4, and "localhost" then names the
  // same printer (and the same line) as "127.0.0.1".
  std::stable_partition(endpoints.begin(), endpoints.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
  if (endpoints.empty()) return base::Error("lookup " + target.host + ": no such host", base::Code::printer_unreachable);
  return endpoints;
}

}  // namespace

std::string printerAddressError(const tcp::endpoint& endpoint) {
  const net::ip::address address = base::unmapped(endpoint.address());
  const std::string text = address.to_string();
  // Every loopback address, 127.0.0.2 too: a "printer" there is a service of this PC.
  if (address.is_loopback()) {
    if (endpoint.port() >= kBridgePortFirst && endpoint.port() <= kBridgePortLast) return {};
    return base::strformat("%s is this PC's loopback; a local print bridge listens on port %u-%u", text.c_str(),
                           unsigned{kBridgePortFirst}, unsigned{kBridgePortLast});
  }
  // All of 0.0.0.0/8 reaches this PC's own services, as :: does.
  const bool unspecified = address.is_v4() ? (address.to_v4().to_uint() >> 24) == 0 : address.is_unspecified();
  if (unspecified) return text + " is the unspecified address";
  if (base::isLinkLocal(address)) return text + " is a link-local address";
  return {};
}

base::Result<NetworkPrinter> findNetworkPrinter(const Target& target) {
  NetworkPrinter printer;
  printer.endpoint = target.address + ":" + std::to_string(target.port);
  const Clock::time_point start = Clock::now();
  const base::Result<base::HostPort> hostPort = base::splitHostPort(printer.endpoint);
  if (!hostPort.ok()) {
    return base::Error::wrap("connect " + printer.endpoint, hostPort.error(), base::Code::invalid_request);
  }
  base::Result<std::vector<tcp::endpoint>> addresses = resolve(*hostPort, start + kDialTimeout);
  if (!addresses.ok()) return base::Error::wrap("connect " + printer.endpoint, addresses.error());
  if (target.printerAddressesOnly) {
    // Every address, as the connect may try any of them.
    for (const tcp::endpoint& candidate : *addresses) {
      const std::string why = printerAddressError(candidate);
      if (!why.empty()) {
        return base::Error("connect " + printer.endpoint + ": not a printer address: " + why,
                           base::Code::not_a_printer_address);
      }
    }
  }
  printer.addresses = std::move(*addresses);
  printer.key = networkPrinterKey(printer.addresses.front());
  printer.resolveTook = Clock::now() - start;
  return printer;
}

base::Result<PrinterSocket> NetworkPrinter::connect() const {
  const Clock::time_point deadline = Clock::now() + kDialTimeout - resolveTook;
  base::Error last(kTimeoutText, base::Code::printer_unreachable);
  for (const tcp::endpoint& address : addresses) {
    base::Result<PrinterSocket> socket = PrinterSocket::connect(address, deadline);
    if (socket.ok()) return socket;
    last = socket.error();
    if (Clock::now() >= deadline) break;
  }
  return base::Error::wrap("connect " + endpoint, last);
}

}  // namespace printagent::printer
