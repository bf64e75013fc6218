// Network receipt printers for tests: a listener on 127.0.0.1 that records
// every byte it receives, one job per connection, plus printers that
// misbehave in the ways real ones do (never reading, resetting mid-job) and a
// port where nothing answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakePrinter {
 public:
  // Accepts every connection and records what arrives until the peer closes,
  // then closes its side too, as a real printer does.
  static std::unique_ptr<FakePrinter> recording();
  // The same on a chosen loopback address ("127.0.0.1" or "::1") and port
  // (0 = any free one). Throws std::runtime_error when it cannot listen
  // there, e.g. the port is taken or the host has no IPv6 loopback.
  static std::unique_ptr<FakePrinter> recordingOn(const std::string& host, int port);
  // Recording on 127.0.0.1 at a free port of 9101-9109, where local print
  // bridges listen: the one loopback range the agent lets a web page's
  // requests reach (9100 is left to a real bridge). Throws
  // std::runtime_error when all nine are taken.
  static std::unique_ptr<FakePrinter> recordingAsBridge();
  // Accepts connections with a tiny receive buffer and never reads, so a
  // large write blocks once the kernel buffers are full.
  static std::unique_ptr<FakePrinter> neverReading();
  // Reads about `bytes` bytes of each connection, then resets it (RST).
  static std::unique_ptr<FakePrinter> resettingAfter(std::size_t bytes);
  // Records to the end of file but never closes its side, as printers that
  // leave the closing to the client.
  static std::unique_ptr<FakePrinter> keepingOpen();
  // Takes one connection at a time and resets every connection that
  // arrives meanwhile, as most network receipt printers do.
  static std::unique_ptr<FakePrinter> oneAtATime();
  // Answers the real-time status requests (DLE EOT n, three bytes each) with
  // the answer's next byte each, or one byte apart in time when `split`;
  // records the rest to the end of file.
  static std::unique_ptr<FakePrinter> answeringStatus(std::string answer, bool split);

  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  int port() const { return port_; }
  // The address it listens on, as a printer address ("::1" unbracketed).
  const std::string& host() const { return host_; }

  // True once at least n connections were accepted.
  bool awaitConnections(std::size_t n, std::chrono::milliseconds timeout);
  // True once connection `index` (0 = first) holds at least `bytes` bytes.
  bool awaitBytes(std::size_t index, std::size_t bytes, std::chrono::milliseconds timeout);
  // The bytes of connection `index` once its peer closed it; nullopt on time-out.
  std::optional<std::string> awaitJob(std::size_t index, std::chrono::milliseconds timeout);

  // Bytes received so far, one entry per accepted connection, in accept order.
  std::vector<std::string> jobs() const;
  std::size_t connectionCount() const;
  // Connections reset at once because another one was being served.
  std::size_t refusedCount() const;
  // The most connections served at the same time.
  std::size_t mostAtOnce() const;

  // Closes the listener: later connections are refused. Accepted
  // connections keep going until the printer is destroyed.
  void stopListening();

 private:
  enum class Mode { Record, NeverRead, ResetAfter, KeepOpen, OneAtATime, StatusAnswer };
  struct Connection {
    int fd = -1;
    std::string bytes;
    bool closedByPeer = false;
  };

  FakePrinter(Mode mode, std::size_t resetAfter, const std::string& host, int port, std::string answer = "",
              bool split = false);
  void answerStatusRequests(int fd, const std::string& received, std::size_t& answered);
  void acceptLoop();
  void serve(std::size_t index);
  template <class Pred>
  bool awaitState(std::chrono::milliseconds timeout, Pred pred);

  const Mode mode_;
  const std::size_t resetAfter_;
  const std::string answer_;
  const bool split_;
  const std::string host_;
  int listenFd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::size_t active_ = 0;
  std::size_t mostAtOnce_ = 0;
  std::size_t refused_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that refuses connections: the socket is bound (so no
// one else takes the port meanwhile) but never listens.
class RefusingPort {
 public:
  RefusingPort();
  // Where print bridges listen (9101-9109), for requests with an Origin.
  static std::unique_ptr<RefusingPort> asBridge();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  explicit RefusingPort(int port);
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
