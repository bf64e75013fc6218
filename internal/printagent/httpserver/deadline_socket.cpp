#include "printagent/httpserver/deadline_socket.h"

#include <algorithm>
#include <limits>

#include "printagent/httpserver/socket_platform.h"

namespace printagent::httpserver {

DeadlineSocket::DeadlineSocket(tcp::socket socket) : socket_(std::move(socket)) {
  beast::error_code ignored;  // a socket that cannot switch fails its first read instead
  socket_.non_blocking(true, ignored);
}

bool DeadlineSocket::pastDeadline(beast::error_code& ec) {
  if (end_ == Clock::time_point::max() || Clock::now() < end_) return false;
  ec = net::error::timed_out;
  timedOut_ = true;
  return true;
}

bool DeadlineSocket::wait(bool forWrite, beast::error_code& ec) {
  ec.clear();
  if (pastDeadline(ec)) return false;
  const auto now = Clock::now();
  const auto left = std::min(stall_, end_ - now);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const int timeoutMs = static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
  const auto handle = socket_.native_handle();
  const bool ready = forWrite ? waitWritable(handle, timeoutMs, ec) : waitReadable(handle, timeoutMs, ec);
  if (ec == net::error::timed_out) timedOut_ = true;
  return ready;
}

}  // namespace printagent::httpserver
