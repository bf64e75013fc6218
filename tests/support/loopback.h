// Where a test reaches the server or printer it started: 127.0.0.1, on the
// port it was given. connectFrom (https_client.h) adds a source address.
#pragma once

#include "printagent/base/asio.h"

namespace testsupport {

// 127.0.0.1:port, for Asio sockets.
inline printagent::tcp::endpoint loopback(int port) {
  return {printagent::net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
}

// A blocking TCP connection to 127.0.0.1:port, or -1 with errno set.
int connectLoopback(int port);

}  // namespace testsupport
