// Raw TCP jobs to network receipt printers: one connection per job, the
// bytes written once, nothing read back.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "printagent/base/asio.h"
#include "printagent/base/strings.h"
#include "printagent/base/system_error.h"
#include "printagent/printer/printer.h"

namespace printagent::printer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultPrinterPort = 9100;
constexpr auto kDialTimeout = std::chrono::seconds(5);   // name resolution included
constexpr auto kWriteTimeout = std::chrono::seconds(10);  // counted from the dial's end
constexpr const char* kTimeoutText = "i/o timeout";

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port". A colon in the host outside brackets
// (an address that already had a port, or a bare IPv6 literal) is refused.
base::Result<HostPort> splitHostPort(const std::string& endpoint) {
  HostPort out;
  std::string rest;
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
  return endpoints;
}

// Runs the pending operation until it reports `done` or the deadline
// passes. On time-out the socket is closed, which aborts the operation, and
// the aborted handler is run before returning so nothing outlives the call.
bool runUntil(net::io_context& io, tcp::socket& socket, const bool& done, Clock::time_point deadline) {
  io.restart();
  io.run_until(deadline);
  if (done) return true;
  boost::system::error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run();
  return false;
}

base::Error dial(net::io_context& io, tcp::socket& socket, const std::string& endpoint) {
  const Clock::time_point deadline = Clock::now() + kDialTimeout;
  const base::Result<HostPort> target = splitHostPort(endpoint);
  if (!target.ok()) return target.error();
  const base::Result<std::vector<tcp::endpoint>> endpoints = resolve(*target, deadline);
  if (!endpoints.ok()) return endpoints.error();

  bool done = false;
  boost::system::error_code result;
  net::async_connect(socket, *endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
    result = ec;
    done = true;
  });
  if (!runUntil(io, socket, done, deadline)) return base::Error(kTimeoutText);
  if (result) return base::Error(base::systemErrorText(result));
  return {};
}

base::Error writeJob(net::io_context& io, tcp::socket& socket, std::string_view data) {
  const Clock::time_point deadline = Clock::now() + kWriteTimeout;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  bool done = false;
  boost::system::error_code result;
  net::async_write(socket, net::buffer(data.data(), data.size()),
                   [&](const boost::system::error_code& ec, std::size_t) {
                     result = ec;
                     done = true;
                   });
  if (!runUntil(io, socket, done, deadline)) return base::Error(kTimeoutText);
  if (result) return base::Error(base::systemErrorText(result));
  return {};
}

}  // namespace

base::Error printLAN(const Target& target, std::string_view data) {
  const std::string_view address = base::trimSpace(target.Address);
  if (address.empty()) return base::Error("address required for LAN printer");
  const std::int64_t port = target.Port > 0 ? target.Port : kDefaultPrinterPort;
  const std::string endpoint = std::string(address) + ":" + std::to_string(port);

  try {
    // One context per job: a thread_local one was destroyed at thread exit,
    // after mingw had torn down the thread's other thread-local state, and
    // crashed the Windows agent when a connection thread ended.
    net::io_context io;
    tcp::socket socket(io);  // closed by its destructor on every path
    if (base::Error err = dial(io, socket, endpoint)) return base::Error::wrap("connect " + endpoint, err);
    if (base::Error err = writeJob(io, socket, data)) return base::Error::wrap("write", err);
    return {};
  } catch (const std::exception& e) {
    return base::Error(std::string("print ") + endpoint + ": " + e.what());
  }
}

}  // namespace printagent::printer
