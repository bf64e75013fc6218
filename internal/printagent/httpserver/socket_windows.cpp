#include <winsock2.h>

#include "printagent/httpserver/socket_platform.h"

namespace printagent::httpserver {

namespace {

bool pollFor(SHORT events, tcp::socket::native_handle_type socket, int timeoutMs, beast::error_code& ec) {
  WSAPOLLFD entry{};
  entry.fd = socket;
  entry.events = events;
  const int ready = WSAPoll(&entry, 1, timeoutMs);
  if (ready > 0) return true;
  if (ready == 0) {
    ec = net::error::timed_out;
    return false;
  }
  ec.assign(WSAGetLastError(), boost::system::system_category());
  return false;
}

}  // namespace

bool waitReadable(tcp::socket::native_handle_type socket, int timeoutMs, beast::error_code& ec) {
  return pollFor(POLLRDNORM, socket, timeoutMs, ec);
}

bool waitWritable(tcp::socket::native_handle_type socket, int timeoutMs, beast::error_code& ec) {
  return pollFor(POLLWRNORM, socket, timeoutMs, ec);
}

void shutdownSocket(tcp::socket::native_handle_type socket) { ::shutdown(socket, SD_BOTH); }

void allowAddressReuse(tcp::acceptor&, beast::error_code&) {}

}  // namespace printagent::httpserver
