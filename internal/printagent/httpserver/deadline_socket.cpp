#include "printagent/httpserver/deadline_socket.h"

#include <algorithm>
#include <limits>

#include "printagent/httpserver/socket_platform.h"

namespace printagent {

bool DeadlineSocket::waitForData(beast::error_code& ec) {
  if (!deadline_) return true;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    ec = net::error::timed_out;
    return false;
  }
  const auto timeoutMs = std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max());
  return waitReadable(socket_.native_handle(), static_cast<int>(timeoutMs), ec);
}

}  // namespace printagent
