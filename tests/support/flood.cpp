#include "tests/support/flood.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/https_client.h"

namespace testsupport {

namespace {

bool sendAll(int fd, std::string_view bytes, const std::atomic<bool>& stop) {
  while (!bytes.empty() && !stop) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return !stop;
}

void setTimeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

FloodResult flood(int port, std::string_view start, std::string_view piece, std::size_t maxBytes,
                  std::chrono::seconds timeout, const std::string& sourceAddress) {
  using Clock = std::chrono::steady_clock;
  FloodResult result;
  const int fd = connectFrom(sourceAddress, port);
  if (fd < 0) return result;
  setTimeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(200));
  setTimeout(fd, SO_SNDTIMEO, std::chrono::milliseconds(200));
  const auto begin = Clock::now();
  std::atomic<bool> answered{false};
  std::atomic<std::size_t> sent{0};
  std::thread writer([&] {
    if (!sendAll(fd, start, answered)) return;
    sent += start.size();
    while (!piece.empty() && sent + piece.size() <= maxBytes && sendAll(fd, piece, answered)) sent += piece.size();
  });
  char buf[4096];
  while (Clock::now() - begin < timeout) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (result.answer.empty()) result.tookToAnswer = Clock::now() - begin;
      result.answer.append(buf, static_cast<std::size_t>(n));
      answered = true;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      result.closed = true;
      result.tookToClose = Clock::now() - begin;
      break;
    }
  }
  answered = true;
  writer.join();
  result.sent = sent;
  ::close(fd);
  return result;
}

}  // namespace testsupport
