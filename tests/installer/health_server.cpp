#include "tests/installer/health_server.h"

#include <stdexcept>
#include <thread>

#include "printagent/base/asio.h"

namespace installertest {

using namespace printagent;  // net, ssl, beast, http, tcp

namespace {
// One connection: handshake, read one request, answer, close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ssl::context& tls, unsigned status, const std::string& body)
      : stream_(std::move(socket), tls), status_(status), body_(body) {}

  void start() {
    auto self = shared_from_this();
    stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return;
      http::async_read(self->stream_, self->buffer_, self->request_, [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->response_.result(self->status_);
        self->response_.version(11);
        self->response_.set(http::field::content_type, "application/json");
        self->response_.body() = self->body_;
        self->response_.keep_alive(false);
        self->response_.prepare_payload();
        http::async_write(self->stream_, self->response_, [self](beast::error_code, std::size_t) {
          self->stream_.async_shutdown([self](beast::error_code) {});
        });
      });
    });
  }

 private:
  beast::ssl_stream<tcp::socket> stream_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  http::response<http::string_body> response_;
  unsigned status_;
  std::string body_;
};
}  // namespace

struct HealthServer::Impl {
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  unsigned status;
  std::string body;
  int port = 0;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), tls, status, body)->start();
      accept();
    });
  }
};

HealthServer::HealthServer(const std::string& certFile, const std::string& keyFile, unsigned status,
                           std::string body, int port)
    : impl_(std::make_unique<Impl>()) {
  impl_->status = status;
  impl_->body = std::move(body);
  impl_->tls.use_certificate_chain_file(certFile);
  impl_->tls.use_private_key_file(keyFile, ssl::context::pem);
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();  // read before the server thread uses the acceptor
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HealthServer::~HealthServer() {
  impl_->io.stop();
  impl_->thread.join();
}

int HealthServer::port() const { return impl_->port; }

}  // namespace installertest
