// A client that keeps sending over plain TCP until the server answers: for
// requests that never end (a chunk line or a trailer without end).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

struct FloodResult {
  std::string answer;  // all the server sent
  std::size_t sent = 0;  // bytes sent before the answer stopped us
  bool closed = false;   // the server closed the connection
  std::chrono::steady_clock::duration tookToAnswer{};
  std::chrono::steady_clock::duration tookToClose{};
};

// Sends `start`, then `piece` again and again (maxBytes in all at most) to
// 127.0.0.1:port from sourceAddress, reading meanwhile; stops sending once
// the first answer bytes arrive and returns once the server has closed the
// connection or `timeout` has passed.
FloodResult flood(int port, std::string_view start, std::string_view piece, std::size_t maxBytes,
                  std::chrono::seconds timeout = std::chrono::seconds(60),
                  const std::string& sourceAddress = "127.0.0.1");

}  // namespace testsupport
