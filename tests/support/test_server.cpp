/*
 * Loads the certificate and listens on the caller's thread, so that start can return those errors,
 * then serves on a second thread that leaves its result under a mutex for stoppedWith.
 */
#include "tests/support/test_server.h"

#include "tests/support/temp_dir.h"

namespace testsupport {

printagent::base::Result<std::unique_ptr<TestServer>> TestServer::start(printagent::app::Config cfg,
                                                                      const printagent::tls::CertPaths* certs) {
  if (cfg.Port == 0) cfg.Port = freePort();
  std::unique_ptr<TestServer> s(new TestServer(std::move(cfg)));
  // The same steps as ListenAndServeTLS: load the certificate, then listen.
  if (certs) {
    auto context = printagent::httpserver::loadServerTLS(certs->certFile, certs->keyFile);
    if (!context.ok()) return context.error();
    s->tls_ = std::make_shared<printagent::httpserver::TLSContextHolder>(std::move(*context));
  }
  auto listener = s->server_.listen();
  if (!listener.ok()) return listener.error();
  s->listener_ = std::move(*listener);
  s->port_ = s->listener_->port();
  // The raw pointer stays valid: the object is on the heap, and its destructor joins this thread
  // before the members go.
  s->thread_ = std::thread([raw = s.get()] {
    printagent::base::Error err = raw->listener_->Serve(raw->server_, raw->tls_);
    std::lock_guard lock(raw->mutex_);
    raw->result_ = std::move(err);
  });
  return s;
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  // True after an earlier stop, and when start failed before making the thread, where listener_
  // may still be null.
  if (!thread_.joinable()) return;
  listener_->Stop();
  thread_.join();
}

std::optional<printagent::base::Error> TestServer::stoppedWith() const {
  std::lock_guard lock(mutex_);
  // While Serve still runs, result_ is empty and the last line gives nullopt too.
  if (result_ && !*result_) return std::nullopt;  // stopped by the test
  return result_;
}

}  // namespace testsupport
