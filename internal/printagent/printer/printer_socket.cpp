#include "printagent/printer/printer_socket.h"

#include <algorithm>

namespace printagent::printer {

PrinterSocket::~PrinterSocket() { close(); }

PrinterSocket::PrinterSocket(PrinterSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

PrinterSocket& PrinterSocket::operator=(PrinterSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

}  // namespace printagent::printer
