// The listening socket and the accept loop: each admitted connection is
// served on a thread of its own.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "printagent/base/error.h"
#include "printagent/httpserver/handler.h"
#include "printagent/httpserver/limits.h"
#include "printagent/httpserver/tls_context.h"

namespace printagent::httpserver {

class Listener {
 public:
  // Listens on "host:port" or "[ipv6]:port"; a host name is resolved (IPv4
  // first) and port 0 picks a free port. Limits that do not fit together
  // are refused before anything is bound. Errors read like
  // "listen tcp 127.0.0.1:9110: bind: address already in use".
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& address, const Limits& limits);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts and serves HTTP (tls null) or HTTPS until Stop() or a lasting
  // accept error, then closes the listener and waits until every connection
  // has ended. Returns the accept error, or nothing after Stop(). The
  // handler must outlive this call.
  base::Error Serve(const Handler& handler, std::shared_ptr<const TLSContextHolder> tls);

  // Ends serving: from any thread, at most once.
  void Stop();

  unsigned short port() const;
  // Connections that hold a slot now.
  int activeConnections() const;
  // The most of the body budget that requests held at once so far.
  std::size_t bodyBudgetPeak() const;

  struct Shared;

 private:
  explicit Listener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;  // connection threads hold it too
};

}  // namespace printagent::httpserver
