// A TCP socket whose synchronous reads and writes give up when the peer
// makes no progress for a while, or at a deadline. Beast's synchronous calls
// have no time-out of their own, and a server on the LAN must not keep a
// thread forever for a client that stops sending or stops reading.
#pragma once

#include <chrono>

#include "printagent/base/asio.h"

namespace printagent::httpserver {

class DeadlineSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  // The socket is switched to non-blocking mode; waits happen here.
  explicit DeadlineSocket(tcp::socket socket);

  // From now on each read or write fails with net::error::timed_out when
  // `stall` passes without a byte moving, and all of them once `total` has
  // passed.
  void limit(Clock::duration stall, Clock::duration total) {
    stall_ = stall;
    end_ = Clock::now() + total;
  }
  void limit(Clock::duration total) { limit(total, total); }
  // Whether a read or write has run out of time: the peer is not worth a
  // graceful close then.
  bool timedOut() const { return timedOut_; }

  tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  // SyncReadStream and SyncWriteStream, so Beast and the TLS layer can use it.
  // Both try first and wait only when the socket has nothing or no room: a
  // large body arrives faster than it is read, and a wait before each TLS
  // record would double the system calls. The total limit holds either way.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    for (;;) {
      if (pastDeadline(ec)) return 0;
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != net::error::would_block) return n;
      if (!wait(/*forWrite=*/false, ec)) return 0;
    }
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    for (;;) {
      if (pastDeadline(ec)) return 0;
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != net::error::would_block) return n;
      if (!wait(/*forWrite=*/true, ec)) return 0;
    }
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }

 private:
  // Waits for the socket within the limits; false with ec set otherwise.
  bool wait(bool forWrite, beast::error_code& ec);
  // True, with ec set, once the total limit has passed.
  bool pastDeadline(beast::error_code& ec);

  tcp::socket socket_;
  Clock::duration stall_ = Clock::duration::max();
  Clock::time_point end_ = Clock::time_point::max();
  bool timedOut_ = false;
};

}  // namespace printagent::httpserver
