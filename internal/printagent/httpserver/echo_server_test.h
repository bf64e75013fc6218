// The transport on its own, for its tests: a listener on a free loopback
// port behind a handler that echoes each request's body, over plain HTTP or
// TLS with a self-signed certificate for 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "printagent/base/process.h"
#include "printagent/httpserver/listener.h"
#include "printagent/httpserver/tls_context.h"
#include "tests/support/temp_dir.h"

namespace printagent::httpserver {

// Answers each request with its body; a refusal with its status alone.
class EchoHandler : public Handler {
 public:
  Response serve(Request& req, const Endpoints&) const override {
    Response res{http::status::ok, req.version()};
    res.body() = req.body();
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }
  Response refuse(http::status status, const Request&) const override {
    Response res{status, 11};
    res.body() = std::to_string(static_cast<int>(status));
    res.prepare_payload();
    return res;
  }
};

// An ECDSA certificate for 127.0.0.1 that is its own CA: a client trusts it
// with caFile = certFile.
struct SelfSignedCert {
  explicit SelfSignedCert(const testsupport::TempDir& dir, const std::string& name = "server") {
    certFile = dir.file(name + ".pem");
    keyFile = dir.file(name + "-key.pem");
    const auto made = base::runCommand(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyFile, "-out",
                    certFile});
    EXPECT_FALSE(made.error) << made.output;
  }
  std::string certFile;
  std::string keyFile;
};

class EchoServer {
 public:
  // Plain HTTP without a certificate, HTTPS with one.
  explicit EchoServer(const Limits& limits, const SelfSignedCert* cert = nullptr) {
    if (cert) {
      auto context = loadServerTLS(cert->certFile, cert->keyFile);
      EXPECT_TRUE(context.ok()) << context.error().text();
      if (context.ok()) tls_ = std::make_shared<TLSContextHolder>(*context);
    }
    auto listener = Listener::Listen("127.0.0.1:0", limits);
    EXPECT_TRUE(listener.ok()) << listener.error().text();
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { listener_->Serve(handler_, tls_); });
  }
  ~EchoServer() {
    listener_->Stop();
    thread_.join();
  }
  int port() const { return listener_->port(); }
  Listener& listener() { return *listener_; }
  TLSContextHolder& tls() { return *tls_; }

 private:
  EchoHandler handler_;
  std::shared_ptr<TLSContextHolder> tls_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

}  // namespace printagent::httpserver
