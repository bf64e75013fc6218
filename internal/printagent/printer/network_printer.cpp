#include "printagent/printer/network_printer.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "printagent/base/strings.h"
#include "printagent/base/system_error.h"
#include "printagent/printer/printer_identity.h"

namespace printagent::printer {

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port". A colon in the host outside brackets
// (an address that already had a port, or a bare IPv6 literal) is refused.
base::Result<HostPort> splitHostPort(const std::string& endpoint) {
  HostPort out;
  if (!endpoint.empty() && endpoint[0] == '[') {
    const std::size_t close = endpoint.find(']');
    if (close == std::string::npos) return base::errorf("address %s: missing ']' in address", endpoint.c_str());
    if (close + 1 >= endpoint.size() || endpoint[close + 1] != ':') {
      return base::errorf("address %s: missing port in address", endpoint.c_str());
    }
    out.host = endpoint.substr(1, close - 1);
    out.port = endpoint.substr(close + 2);
  } else {
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return base::errorf("address %s: missing port in address", endpoint.c_str());
    out.host = endpoint.substr(0, colon);
    out.port = endpoint.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) {
      return base::errorf("address %s: too many colons in address", endpoint.c_str());
    }
  }
  const bool digits = !out.port.empty() && out.port.size() <= 5 &&
                      out.port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stol(out.port) > 65535) return base::errorf("address %s: invalid port", out.port.c_str());
  return out;
}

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
base::Result<std::vector<tcp::endpoint>> resolve(const HostPort& target, Clock::time_point deadline) {
  boost::system::error_code ec;
  const net::ip::address literal = net::ip::make_address(target.host, ec);
  if (!ec) return std::vector<tcp::endpoint>{{literal, static_cast<unsigned short>(std::stoi(target.port))}};

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, target] {
    net::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code err;
    auto results = resolver.resolve(target.host, target.port, tcp::resolver::numeric_service, err);
    std::lock_guard lock(lookup->mu);
    lookup->results = std::move(results);
    if (err) lookup->error = "lookup " + target.host + ": " + base::systemErrorText(err);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return base::Error(kTimeoutText);
  }
  if (!lookup->error.empty()) return base::Error(lookup->error);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
  // IPv4 first: receipt printers speak IPv4, and "localhost" then names the
  // same printer (and the same line) as "127.0.0.1".
  std::stable_partition(endpoints.begin(), endpoints.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
  if (endpoints.empty()) return base::Error("lookup " + target.host + ": no such host");
  return endpoints;
}

net::ip::address plainAddress(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

std::string printerAddressError(const tcp::endpoint& endpoint) {
  const net::ip::address address = plainAddress(endpoint.address());
  bool loopback = false;
  const char* kind = nullptr;
  if (address.is_v4()) {
    const std::uint32_t v4 = address.to_v4().to_uint();
    if ((v4 >> 24) == 127) {
      loopback = true;
    } else if ((v4 >> 24) == 0) {
      kind = "the unspecified address";  // 0.0.0.0 reaches this PC's own services
    } else if ((v4 >> 16) == 0xA9FE) {
      kind = "a link-local address";
    }
  } else {
    const net::ip::address_v6 v6 = address.to_v6();
    if (v6.is_loopback()) {
      loopback = true;
    } else if (v6.is_unspecified()) {
      kind = "the unspecified address";
    } else if (v6.is_link_local()) {
      kind = "a link-local address";
    }
  }
  if (loopback) {
    if (endpoint.port() >= kBridgePortFirst && endpoint.port() <= kBridgePortLast) return {};
    return base::strformat("%s is this PC's loopback; a local print bridge listens on port %u-%u",
                           address.to_string().c_str(), unsigned{kBridgePortFirst}, unsigned{kBridgePortLast});
  }
  if (kind) return base::strformat("%s is %s", address.to_string().c_str(), kind);
  return {};
}

base::Result<NetworkPrinter> findNetworkPrinter(const Target& target) {
  const std::string_view address = base::trimSpace(target.Address);
  if (address.empty()) return base::Error("address required for LAN printer");
  const std::int64_t port = target.Port > 0 ? target.Port : kDefaultPrinterPort;

  NetworkPrinter printer;
  printer.endpoint = std::string(address) + ":" + std::to_string(port);
  const Clock::time_point start = Clock::now();
  const base::Result<HostPort> hostPort = splitHostPort(printer.endpoint);
  if (!hostPort.ok()) return base::Error::wrap("connect " + printer.endpoint, hostPort.error());
  base::Result<std::vector<tcp::endpoint>> addresses = resolve(*hostPort, start + kDialTimeout);
  if (!addresses.ok()) return base::Error::wrap("connect " + printer.endpoint, addresses.error());
  if (target.PrinterAddressesOnly) {
    // Every address, as the connect may try any of them.
    for (const tcp::endpoint& candidate : *addresses) {
      const std::string why = printerAddressError(candidate);
      if (!why.empty()) return base::Error("connect " + printer.endpoint + ": not a printer address: " + why);
    }
  }
  printer.addresses = std::move(*addresses);
  printer.key = networkPrinterKey(printer.addresses.front());
  printer.resolveTook = Clock::now() - start;
  return printer;
}

base::Result<PrinterSocket> NetworkPrinter::connect() const {
  const Clock::time_point deadline = Clock::now() + kDialTimeout - resolveTook;
  base::Error last(kTimeoutText);
  for (const tcp::endpoint& address : addresses) {
    base::Result<PrinterSocket> socket = PrinterSocket::connect(address, deadline);
    if (socket.ok()) return socket;
    last = socket.error();
    if (Clock::now() >= deadline) break;
  }
  return base::Error::wrap("connect " + endpoint, last);
}

}  // namespace printagent::printer
