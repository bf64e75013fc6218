/*
 * Keeps one TCP connection to a printer in which connecting, sending and receiving are each
 * bounded by a caller's deadline, and sorts Winsock failures into refused and unreachable. The
 * handle is non-blocking only while connect waits for the handshake and is blocking afterwards.
 * sendAll depends on that, because its limit is a send timeout, while receive polls before it
 * reads. sendAll works out the time left again before each call, so a job sent in many pieces
 * still has a single budget.
 */
#include <winsock2.h>

#include <algorithm>

#include "printagent/base/system_error.h"
#include "printagent/printer/printer_socket.h"

namespace printagent::printer {

namespace {

// A refused or reset connection means a host answered; anything else, that
// no printer did.
base::Error socketError(int code) {
  const bool refused = code == WSAECONNREFUSED || code == WSAECONNRESET;
  return base::Error(base::systemErrorText(boost::system::error_code(code, boost::system::system_category())),
                     refused ? base::Code::printer_refused : base::Code::printer_unreachable);
}

// Waits for the events until the deadline; false when the time ran out.
base::Result<bool> pollFor(SOCKET s, SHORT events, Clock::time_point deadline) {
  WSAPOLLFD entry{};
  entry.fd = s;
  entry.events = events;
  // A positive result can also mean an error or a hang-up on the socket, so true says that recv
  // has something to report, not that bytes are waiting.
  const int ready = WSAPoll(&entry, 1, millisecondsUntil(deadline));
  if (ready > 0) return true;
  if (ready == 0) return false;
  return socketError(WSAGetLastError());
}

}  // namespace

const tcp::socket::native_handle_type PrinterSocket::kInvalid = INVALID_SOCKET;

void PrinterSocket::close() {
  if (handle_ != kInvalid) ::closesocket(handle_);
  // Forgetting the handle makes a second close do nothing; otherwise it could close a number that
  // Windows has since given to another socket.
  handle_ = kInvalid;
}

base::Result<PrinterSocket> PrinterSocket::connect(const tcp::endpoint& endpoint, Clock::time_point deadline) {
  // Winsock is started by the server's Asio context before any request arrives.
  const SOCKET s = ::WSASocketW(endpoint.protocol().family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return socketError(WSAGetLastError());
  PrinterSocket socket(s);
  // A blocking connect would wait for the system's own timeout instead of the deadline.
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return socketError(WSAGetLastError());
  if (::connect(s, endpoint.data(), static_cast<int>(endpoint.size())) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return socketError(WSAGetLastError());
    // select, not WSAPoll: older Windows never reports a refused connect
    // to WSAPoll. A refusal shows in the except set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const int ms = millisecondsUntil(deadline);
    // Seconds and the rest in microseconds: 2500 ms becomes 2 and 500000.
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR) return socketError(WSAGetLastError());
    if (ready == 0) return base::Error(kTimeoutText, base::Code::printer_unreachable);
    // select only tells that the attempt ended. SO_ERROR tells how: 0 when connected, otherwise
    // the code that socketError sorts.
    int error = 0;
    int len = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) {
      return socketError(WSAGetLastError());
    }
    if (error != 0) return socketError(error);
  }
  // Back to blocking for sendAll: a non-blocking send would fail at once on a full buffer instead
  // of waiting out its timeout.
  u_long blocking = 0;
  if (::ioctlsocket(s, FIONBIO, &blocking) != 0) return socketError(WSAGetLastError());
  return socket;
}

base::Error PrinterSocket::sendAll(std::string_view data, Clock::time_point deadline, std::size_t& sent) {
  sent = 0;
  while (sent < data.size()) {
    const DWORD ms = static_cast<DWORD>(millisecondsUntil(deadline));
    // Must return here, since a send timeout of 0 means no limit to Winsock.
    if (ms == 0) return base::Error(kTimeoutText, base::Code::printer_unreachable);
    if (::setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
      return socketError(WSAGetLastError());
    }
    // One call takes at most an int's worth.
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 30));
    const int n = ::send(handle_, data.data() + sent, chunk, 0);
    if (n == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAETIMEDOUT) return base::Error(kTimeoutText, base::Code::printer_unreachable);
      return socketError(code);
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

void PrinterSocket::shutdownSend() { ::shutdown(handle_, SD_SEND); }

base::Result<std::optional<std::size_t>> PrinterSocket::receive(char* buffer, std::size_t size,
                                                                Clock::time_point deadline) {
  const base::Result<bool> ready = pollFor(handle_, POLLRDNORM, deadline);
  if (!ready.ok()) return ready.error();
  // An empty optional is a timeout; a count of 0 further down means that the printer closed its
  // side.
  if (!*ready) return std::optional<std::size_t>();
  const int n = ::recv(handle_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (n == SOCKET_ERROR) return socketError(WSAGetLastError());
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

}  // namespace printagent::printer
