// The agent's server in this process, on a thread of its own, until the
// test stops it: every connection is ended and waited for, so nothing of it
// outlives the test.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "printagent/base/error.h"
#include "printagent/app/server.h"
#include "printagent/tls/tls.h"

namespace testsupport {

class TestServer {
 public:
  // Serves cfg over TLS with the certificate files, or plain HTTP when certs
  // is null. A Port of 0 becomes a free one. Errors are those that
  // ListenAndServe(TLS) would return at once.
  static printagent::base::Result<std::unique_ptr<TestServer>> start(printagent::app::Config cfg,
                                                                      const printagent::tls::CertPaths* certs = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  const printagent::app::Server& server() const { return server_; }
  // Connections holding a slot now.
  int activeConnections() const { return listener_->activeConnections(); }
  // The TLS context new connections get; null for plain HTTP.
  printagent::httpserver::TLSContextHolder* tls() const { return tls_.get(); }
  // What serving returned when it ended by itself (it must not).
  std::optional<printagent::base::Error> stoppedWith() const;

  // Ends serving and every connection; returns once they are gone.
  void stop();

 private:
  explicit TestServer(printagent::app::Config cfg) : server_(printagent::app::NewServer(std::move(cfg))) {}

  printagent::app::Server server_;
  int port_ = 0;
  std::unique_ptr<printagent::httpserver::Listener> listener_;
  std::shared_ptr<printagent::httpserver::TLSContextHolder> tls_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<printagent::base::Error> result_;
};

}  // namespace testsupport
