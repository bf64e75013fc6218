// A blocking TCP client socket with time limits, for printer connections:
// one poll for the connect, then blocking calls with the socket's own
// send time-out, so a job costs a handful of system calls. The few calls
// that differ between Windows and Linux live in printer_socket_{linux,windows}.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "printagent/base/asio.h"
#include "printagent/base/error.h"

namespace printagent::printer {

using Clock = std::chrono::steady_clock;

// The text of a time limit that passed, as the callers' errors show it.
inline constexpr const char* kTimeoutText = "i/o timeout";

class PrinterSocket {
 public:
  PrinterSocket() = default;
  ~PrinterSocket();  // closes on every path
  PrinterSocket(PrinterSocket&& other) noexcept;
  PrinterSocket& operator=(PrinterSocket&& other) noexcept;
  PrinterSocket(const PrinterSocket&) = delete;
  PrinterSocket& operator=(const PrinterSocket&) = delete;

  // Connects to the endpoint before the deadline and leaves the socket in
  // blocking mode.
  static base::Result<PrinterSocket> connect(const tcp::endpoint& endpoint, Clock::time_point deadline);

  // Hands every byte to the system before the deadline. On failure `sent`
  // holds what the system took.
  base::Error sendAll(std::string_view data, Clock::time_point deadline, std::size_t& sent);
  // Ends our direction of the connection (the printer reads end of file).
  void shutdownSend();
  // Reads what arrived, waiting until the deadline for something: the
  // count, 0 when the printer closed its side, nullopt when nothing came.
  base::Result<std::optional<std::size_t>> receive(char* buffer, std::size_t size, Clock::time_point deadline);

 private:
  explicit PrinterSocket(tcp::socket::native_handle_type handle) : handle_(handle) {}
  void close();

  tcp::socket::native_handle_type handle_ = kInvalid;
  static const tcp::socket::native_handle_type kInvalid;
};

// Milliseconds left until the deadline, at least 0, for a poll.
int millisecondsUntil(Clock::time_point deadline);

}  // namespace printagent::printer
