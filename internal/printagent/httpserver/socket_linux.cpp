#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "printagent/httpserver/socket_platform.h"

namespace printagent::httpserver {

namespace {

bool pollFor(short events, tcp::socket::native_handle_type socket, int timeoutMs, beast::error_code& ec) {
  pollfd entry{socket, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready > 0) return true;
    if (ready == 0) {
      ec = net::error::timed_out;
      return false;
    }
    if (errno == EINTR) continue;
    ec.assign(errno, boost::system::system_category());
    return false;
  }
}

}  // namespace

bool waitReadable(tcp::socket::native_handle_type socket, int timeoutMs, beast::error_code& ec) {
  return pollFor(POLLIN, socket, timeoutMs, ec);
}

bool waitWritable(tcp::socket::native_handle_type socket, int timeoutMs, beast::error_code& ec) {
  return pollFor(POLLOUT, socket, timeoutMs, ec);
}

void shutdownSocket(tcp::socket::native_handle_type socket) { ::shutdown(socket, SHUT_RDWR); }

void allowAddressReuse(tcp::acceptor& listener, beast::error_code& ec) {
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
}

}  // namespace printagent::httpserver
