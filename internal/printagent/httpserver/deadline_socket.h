// A TCP socket whose reads give up at a deadline. Beast's synchronous calls
// have no time-out of their own, and a server on the LAN must not keep a
// thread forever for a client that stops sending halfway.
#pragma once

#include <chrono>
#include <optional>

#include "printagent/base/asio.h"

namespace printagent {

class DeadlineSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit DeadlineSocket(tcp::socket socket) : socket_(std::move(socket)) {}

  // Reads from now on fail with net::error::timed_out once d has passed.
  void expiresAfter(std::chrono::steady_clock::duration d) { deadline_ = std::chrono::steady_clock::now() + d; }
  void expiresNever() { deadline_.reset(); }

  tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  // SyncReadStream and SyncWriteStream, so Beast and the TLS layer can use it.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    if (!waitForData(ec)) return 0;
    return socket_.read_some(buffers, ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    return socket_.write_some(buffers);
  }

 private:
  bool waitForData(beast::error_code& ec);

  tcp::socket socket_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace printagent
