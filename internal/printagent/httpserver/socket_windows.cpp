#include <winsock2.h>

#include "printagent/httpserver/socket_platform.h"

namespace printagent {

bool waitReadable(tcp::socket::native_handle_type socket, int timeoutMs, beast::error_code& ec) {
  WSAPOLLFD entry{};
  entry.fd = socket;
  entry.events = POLLRDNORM;
  const int ready = WSAPoll(&entry, 1, timeoutMs);
  if (ready > 0) return true;
  if (ready == 0) {
    ec = net::error::timed_out;
    return false;
  }
  ec.assign(WSAGetLastError(), boost::system::system_category());
  return false;
}

void allowAddressReuse(tcp::acceptor&, beast::error_code&) {}

}  // namespace printagent
