// The server side of TLS: certificate, key and protocol versions.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "printagent/base/asio.h"
#include "printagent/base/error.h"

namespace printagent::httpserver {

// Reads the PEM certificate chain and private key afresh and makes a context
// that accepts TLS 1.2 (AEAD suites with ECDHE only) and 1.3.
base::Result<std::shared_ptr<ssl::context>> loadServerTLS(const std::string& certFile, const std::string& keyFile);

// The context new connections handshake with. It can be swapped while
// serving (a renewed certificate); connections keep the one they began with.
class TLSContextHolder {
 public:
  explicit TLSContextHolder(std::shared_ptr<ssl::context> context) : context_(std::move(context)) {}

  std::shared_ptr<ssl::context> get() const {
    std::lock_guard lock(mutex_);
    return context_;
  }
  void set(std::shared_ptr<ssl::context> context) {
    std::lock_guard lock(mutex_);
    context_.swap(context);  // the old one is freed outside the lock
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ssl::context> context_;
};

}  // namespace printagent::httpserver
