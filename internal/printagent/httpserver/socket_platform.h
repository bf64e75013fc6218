// The few socket calls that differ between Windows and Linux.
#pragma once

#include "printagent/base/asio.h"

namespace printagent::httpserver {

// Waits at most timeoutMs for the socket to have data to read (or to be
// closed by the peer). False with ec set when the time runs out or the wait
// fails.
bool waitReadable(tcp::socket::native_handle_type socket, int timeoutMs, beast::error_code& ec);
// The same for room to write (or an error on the socket).
bool waitWritable(tcp::socket::native_handle_type socket, int timeoutMs, beast::error_code& ec);

// Shuts both directions of a socket that another thread may be blocked on,
// so that thread's wait ends; the socket stays open until its owner closes it.
void shutdownSocket(tcp::socket::native_handle_type socket);

// Lets a restarted agent bind its port while connections of the previous one
// linger in TIME_WAIT. Does nothing on Windows, where the same option would
// let another program bind the port in use.
void allowAddressReuse(tcp::acceptor& listener, beast::error_code& ec);

}  // namespace printagent::httpserver
