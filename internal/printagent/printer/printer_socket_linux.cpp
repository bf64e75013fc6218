#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "printagent/base/system_error.h"
#include "printagent/printer/printer_socket.h"

namespace printagent::printer {

namespace {

// A refused or reset connection means a host answered; anything else, that
// no printer did.
base::Error errnoError(int code) {
  const bool refused = code == ECONNREFUSED || code == ECONNRESET;
  return base::Error(base::systemErrorText(boost::system::error_code(code, boost::system::system_category())),
                     refused ? base::Code::printer_refused : base::Code::printer_unreachable);
}

// Waits for the events until the deadline; false when the time ran out.
base::Result<bool> pollFor(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return errnoError(errno);
  }
}

}  // namespace

const tcp::socket::native_handle_type PrinterSocket::kInvalid = -1;

void PrinterSocket::close() {
  if (handle_ != kInvalid) ::close(handle_);
  handle_ = kInvalid;
}

base::Result<PrinterSocket> PrinterSocket::connect(const tcp::endpoint& endpoint, Clock::time_point deadline) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError(errno);
  PrinterSocket socket(fd);
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    if (errno != EINPROGRESS) return errnoError(errno);
    const base::Result<bool> ready = pollFor(fd, POLLOUT, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return base::Error(kTimeoutText, base::Code::printer_unreachable);
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errnoError(errno);
    if (error != 0) return errnoError(error);
  }
  if (::fcntl(fd, F_SETFL, 0) != 0) return errnoError(errno);  // blocking from here on
  return socket;
}

base::Error PrinterSocket::sendAll(std::string_view data, Clock::time_point deadline, std::size_t& sent) {
  sent = 0;
  while (sent < data.size()) {
    // The kernel counts the time-out across one call, which returns what it
    // took when the time runs out; the next call then fails with EAGAIN.
    const int ms = millisecondsUntil(deadline);
    if (ms == 0) return base::Error(kTimeoutText, base::Code::printer_unreachable);
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    if (::setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return errnoError(errno);
    const ssize_t n = ::send(handle_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Error(kTimeoutText, base::Code::printer_unreachable);
      return errnoError(errno);
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

void PrinterSocket::shutdownSend() { ::shutdown(handle_, SHUT_WR); }

base::Result<std::optional<std::size_t>> PrinterSocket::receive(char* buffer, std::size_t size,
                                                                Clock::time_point deadline) {
  for (;;) {
    const base::Result<bool> ready = pollFor(handle_, POLLIN, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return std::optional<std::size_t>();
    const ssize_t n = ::recv(handle_, buffer, size, 0);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno != EINTR && errno != EAGAIN) return errnoError(errno);
  }
}

}  // namespace printagent::printer
