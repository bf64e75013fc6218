#include "tests/support/fake_printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <stdexcept>

namespace testsupport {

namespace {

// Smallest receive buffer the kernel grants; keeps the window tiny so a
// writer stalls quickly against a printer that never reads.
constexpr int kTinyReceiveBuffer = 1024;

// A TCP socket bound to host:port (port 0 = any free one); the bound port
// is stored in *port.
int boundSocket(const std::string& host, int wantPort, int* port) {
  sockaddr_storage storage{};
  socklen_t len;
  int family;
  if (host.find(':') != std::string::npos) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    family = addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(static_cast<uint16_t>(wantPort));
    if (inet_pton(AF_INET6, host.c_str(), &addr->sin6_addr) != 1) throw std::runtime_error("bad address " + host);
    len = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    family = addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(wantPort));
    if (inet_pton(AF_INET, host.c_str(), &addr->sin_addr) != 1) throw std::runtime_error("bad address " + host);
    len = sizeof *addr;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (wantPort != 0) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    const int saved = errno;
    close(fd);
    throw std::runtime_error("bind " + host + ": " + std::strerror(saved));
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

}  // namespace

std::unique_ptr<FakePrinter> FakePrinter::recording() { return recordingOn("127.0.0.1", 0); }

std::unique_ptr<FakePrinter> FakePrinter::recordingOn(const std::string& host, int port) {
  return std::unique_ptr<FakePrinter>(new FakePrinter(Mode::Record, 0, host, port));
}

std::unique_ptr<FakePrinter> FakePrinter::recordingAsBridge() {
  for (int port = 9101; port <= 9109; ++port) {
    try {
      return recordingOn("127.0.0.1", port);
    } catch (const std::runtime_error&) {
      // taken: the next
    }
  }
  throw std::runtime_error("no free port in 9101-9109 for a print bridge");
}

std::unique_ptr<FakePrinter> FakePrinter::neverReading() {
  return std::unique_ptr<FakePrinter>(new FakePrinter(Mode::NeverRead, 0, "127.0.0.1", 0));
}

std::unique_ptr<FakePrinter> FakePrinter::resettingAfter(std::size_t bytes) {
  return std::unique_ptr<FakePrinter>(new FakePrinter(Mode::ResetAfter, bytes, "127.0.0.1", 0));
}

std::unique_ptr<FakePrinter> FakePrinter::keepingOpen() {
  return std::unique_ptr<FakePrinter>(new FakePrinter(Mode::KeepOpen, 0, "127.0.0.1", 0));
}

std::unique_ptr<FakePrinter> FakePrinter::oneAtATime() {
  return std::unique_ptr<FakePrinter>(new FakePrinter(Mode::OneAtATime, 0, "127.0.0.1", 0));
}

std::unique_ptr<FakePrinter> FakePrinter::answeringStatus(std::string answer, bool split) {
  return std::unique_ptr<FakePrinter>(new FakePrinter(Mode::StatusAnswer, 0, "127.0.0.1", 0, std::move(answer), split));
}

FakePrinter::FakePrinter(Mode mode, std::size_t resetAfter, const std::string& host, int port, std::string answer,
                         bool split)
    : mode_(mode), resetAfter_(resetAfter), answer_(std::move(answer)), split_(split), host_(host) {
  listenFd_ = boundSocket(host_, port, &port_);
  if (mode_ == Mode::NeverRead) {
    // Accepted sockets inherit the listener's buffer size.
    setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &kTinyReceiveBuffer, sizeof kTinyReceiveBuffer);
  }
  if (listen(listenFd_, 64) != 0) {
    const int saved = errno;
    close(listenFd_);
    throw std::runtime_error(std::string("listen: ") + std::strerror(saved));
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakePrinter::~FakePrinter() {
  stopListening();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes readers blocked in recv; the fds are closed after the joins.
    for (auto& conn : connections_) {
      if (conn->fd >= 0) shutdown(conn->fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& conn : connections_) {
    if (conn->fd >= 0) close(conn->fd);
  }
}

void FakePrinter::stopListening() {
  {
    std::lock_guard lock(mu_);
    if (listenFd_ < 0) return;
    // Wakes the blocked accept; the socket stops accepting at once.
    shutdown(listenFd_, SHUT_RDWR);
  }
  acceptor_.join();
  std::lock_guard lock(mu_);
  close(listenFd_);
  listenFd_ = -1;
}

void FakePrinter::acceptLoop() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // listener shut down
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    if (mode_ == Mode::OneAtATime && active_ > 0) {
      const linger hard{1, 0};  // a reset, not an orderly close
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(fd);
      ++refused_;
      changed_.notify_all();
      continue;
    }
    ++active_;
    mostAtOnce_ = std::max(mostAtOnce_, active_);
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    connections_.push_back(std::move(conn));
    const std::size_t index = connections_.size() - 1;
    if (mode_ != Mode::NeverRead) threads_.emplace_back([this, index] { serve(index); });
    changed_.notify_all();
  }
}

void FakePrinter::serve(std::size_t index) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = connections_[index]->fd;
  }
  std::string buffer(64 * 1024, '\0');
  std::size_t total = 0;
  std::size_t answered = 0;  // status bytes sent back
  for (;;) {
    std::size_t want = buffer.size();
    if (mode_ == Mode::ResetAfter) want = std::min(want, resetAfter_ - std::min(resetAfter_, total));
    if (mode_ == Mode::ResetAfter && want == 0) {
      // Linger 0 turns the close into a reset, as a printer that crashes.
      const linger hard{1, 0};
      std::lock_guard lock(mu_);
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(fd);
      connections_[index]->fd = -1;
      connections_[index]->closedByPeer = false;
      --active_;
      changed_.notify_all();
      return;
    }
    const ssize_t n = recv(fd, buffer.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    std::unique_lock lock(mu_);
    if (n <= 0) {
      --active_;
      connections_[index]->closedByPeer = true;
      changed_.notify_all();
      // Stays open until the printer is destroyed.
      if (mode_ == Mode::KeepOpen) return;
      // Like a real printer, close once the job is over: spoolers wait for
      // that before they call the job done.
      close(fd);
      connections_[index]->fd = -1;
      return;
    }
    total += static_cast<std::size_t>(n);
    connections_[index]->bytes.append(buffer.data(), static_cast<std::size_t>(n));
    changed_.notify_all();
    if (mode_ == Mode::StatusAnswer) {
      const std::string received = connections_[index]->bytes;
      lock.unlock();
      answerStatusRequests(fd, received, answered);
    }
  }
}

// One answer byte for each complete DLE EOT n received, while answers last.
void FakePrinter::answerStatusRequests(int fd, const std::string& received, std::size_t& answered) {
  std::size_t requests = 0;
  for (std::size_t at = received.find("\x10\x04"); at != std::string::npos && at + 2 < received.size();
       at = received.find("\x10\x04", at + 3)) {
    ++requests;
  }
  while (answered < requests && answered < answer_.size()) {
    if (split_ && answered > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send(fd, answer_.data() + answered, 1, MSG_NOSIGNAL);
    ++answered;
  }
}

template <class Pred>
bool FakePrinter::awaitState(std::chrono::milliseconds timeout, Pred pred) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, pred);
}

bool FakePrinter::awaitConnections(std::size_t n, std::chrono::milliseconds timeout) {
  return awaitState(timeout, [&] { return connections_.size() >= n; });
}

bool FakePrinter::awaitBytes(std::size_t index, std::size_t bytes, std::chrono::milliseconds timeout) {
  return awaitState(timeout, [&] {
    return connections_.size() > index && connections_[index]->bytes.size() >= bytes;
  });
}

std::optional<std::string> FakePrinter::awaitJob(std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const bool done = changed_.wait_for(lock, timeout, [&] {
    return connections_.size() > index && connections_[index]->closedByPeer;
  });
  if (!done) return std::nullopt;
  return connections_[index]->bytes;
}

std::vector<std::string> FakePrinter::jobs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(connections_.size());
  for (const auto& conn : connections_) out.push_back(conn->bytes);
  return out;
}

std::size_t FakePrinter::connectionCount() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::size_t FakePrinter::refusedCount() const {
  std::lock_guard lock(mu_);
  return refused_;
}

std::size_t FakePrinter::mostAtOnce() const {
  std::lock_guard lock(mu_);
  return mostAtOnce_;
}

RefusingPort::RefusingPort() : RefusingPort(0) {}

RefusingPort::RefusingPort(int port) { fd_ = boundSocket("127.0.0.1", port, &port_); }

std::unique_ptr<RefusingPort> RefusingPort::asBridge() {
  for (int port = 9101; port <= 9109; ++port) {
    try {
      return std::unique_ptr<RefusingPort>(new RefusingPort(port));
    } catch (const std::runtime_error&) {
      // taken: the next
    }
  }
  throw std::runtime_error("no free port in 9101-9109 for a print bridge");
}

RefusingPort::~RefusingPort() { close(fd_); }

}  // namespace testsupport
