#include "tests/support/https_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <openssl/x509v3.h>

#include <optional>

#include "printagent/base/asio.h"
#include "tests/support/loopback.h"

namespace testsupport {

using namespace printagent;  // net, ssl, beast, http, tcp
using base::Error;
using base::Result;

namespace {

beast::string_view toBeast(std::string_view text) { return {text.data(), text.size()}; }

bool equalsNoCase(std::string_view a, std::string_view b) { return beast::iequals(toBeast(a), toBeast(b)); }

// Runs one asynchronous operation to its end on the caller's io_context; the
// tcp_stream's expiry bounds it, which Beast's synchronous calls cannot do.
template <class Start>
beast::error_code await(net::io_context& ioc, Start start) {
  beast::error_code result = net::error::would_block;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

Error opError(std::string_view op, const beast::error_code& ec) {
  return Error(std::string(op) + ": " + ec.message());
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) return value;
  }
  return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) return true;
  }
  return false;
}

struct HttpClient::Impl {
  Impl(int port, ClientOptions options) : port(port), options(std::move(options)) {}

  bool tls() const { return !options.caFile.empty(); }
  beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(*stream); }

  Error configureTLS() {
    ctx.set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    ctx.load_verify_file(options.caFile, ec);
    if (ec) return opError("load ca " + options.caFile, ec);
    SSL_CTX* native = ctx.native_handle();
    if (options.maxTlsVersion != 0 && options.maxTlsVersion < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(native, 0);
      SSL_CTX_set_cipher_list(native, "DEFAULT@SECLEVEL=0");
    }
    if (options.minTlsVersion != 0) SSL_CTX_set_min_proto_version(native, options.minTlsVersion);
    if (options.maxTlsVersion != 0) SSL_CTX_set_max_proto_version(native, options.maxTlsVersion);
    return {};
  }

  Error connect() {
    close();
    if (tls() && !configured) {
      if (Error err = configureTLS()) return err;
      configured = true;
    }
    stream.emplace(ioc, ctx);
    buffer.clear();
    tcpStream().expires_after(options.timeout);
    beast::error_code ec;
    if (!options.sourceAddress.empty()) {
      // Bound before connecting, so the server sees this address.
      tcp::socket& socket = tcpStream().socket();
      socket.open(tcp::v4(), ec);
      if (!ec) socket.bind({net::ip::make_address(options.sourceAddress, ec), 0}, ec);
      if (ec) return opError("bind " + options.sourceAddress, ec);
    }
    ec = await(ioc, [&](auto done) { tcpStream().async_connect(loopback(port), done); });
    if (ec) return opError("connect", ec);
    if (!tls()) {
      connected = true;
      return {};
    }

    // Verify the server's certificate names 127.0.0.1.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream->native_handle()), "127.0.0.1");
    tcpStream().expires_after(options.timeout);
    ec = await(ioc, [&](auto done) { stream->async_handshake(ssl::stream_base::client, done); });
    if (ec) return opError("handshake", ec);
    connected = true;
    return {};
  }

  template <class Stream>
  Result<HttpResponse> exchange(Stream& s, http::request<http::string_body>& req) {
    tcpStream().expires_after(options.timeout);
    beast::error_code ec = await(ioc, [&](auto done) { http::async_write(s, req, done); });
    if (ec) return opError("write", ec);

    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (req.method() == http::verb::head) parser.skip(true);
    tcpStream().expires_after(options.timeout);
    ec = await(ioc, [&](auto done) { http::async_read(s, buffer, parser, done); });
    if (ec) return opError("read", ec);

    const auto& res = parser.get();
    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
    out.body = res.body();
    out.keepAlive = res.keep_alive();
    return out;
  }

  Result<HttpResponse> request(std::string_view method, std::string_view target, const Headers& headers,
                               std::string_view body) {
    if (!connected) {
      if (Error err = connect()) return err;
    }
    http::request<http::string_body> req;
    req.method_string(toBeast(method));
    req.target(toBeast(target));
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.body() = std::string(body);
    if (!body.empty()) req.prepare_payload();
    auto result = tls() ? exchange(*stream, req) : exchange(tcpStream(), req);
    if (!result.ok()) connected = false;
    return result;
  }

  template <class Stream>
  Error readUntilClosed(Stream& s) {
    char scratch[4096];
    tcpStream().expires_after(options.timeout);
    for (;;) {
      beast::error_code ec = await(ioc, [&](auto done) { s.async_read_some(net::buffer(scratch), done); });
      if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::connection_reset) {
        return {};
      }
      if (ec) return opError("wait for close", ec);
    }
  }

  Error waitClosed() {
    if (!stream) return Error("not connected");
    connected = false;
    return tls() ? readUntilClosed(*stream) : readUntilClosed(tcpStream());
  }

  void close() {
    if (!stream) return;
    if (tls() && connected) {
      tcpStream().expires_after(std::chrono::seconds(5));
      await(ioc, [&](auto done) { stream->async_shutdown(done); });
    }
    beast::error_code ignored;
    tcpStream().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpStream().close();
    stream.reset();
    connected = false;
  }

  int port;
  ClientOptions options;
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream;  // plain HTTP uses its lower layer
  beast::flat_buffer buffer;
  bool configured = false;
  bool connected = false;
};

HttpClient::HttpClient(int port, ClientOptions options) : impl_(std::make_unique<Impl>(port, std::move(options))) {}

HttpClient::~HttpClient() { impl_->close(); }

Error HttpClient::connect() { return impl_->connect(); }

Result<HttpResponse> HttpClient::request(std::string_view method, std::string_view target, const Headers& headers,
                                         std::string_view body) {
  return impl_->request(method, target, headers, body);
}

Error HttpClient::waitClosed() { return impl_->waitClosed(); }

void HttpClient::close() { impl_->close(); }

int connectFrom(const std::string& sourceAddress, int port, const std::string& destination) {
  const bool v6 = sourceAddress.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_storage from{}, to{};
  socklen_t length = 0;
  if (v6) {
    auto& f = reinterpret_cast<sockaddr_in6&>(from);
    auto& t = reinterpret_cast<sockaddr_in6&>(to);
    f.sin6_family = t.sin6_family = AF_INET6;
    inet_pton(AF_INET6, sourceAddress.c_str(), &f.sin6_addr);
    t.sin6_port = htons(static_cast<std::uint16_t>(port));
    t.sin6_addr = in6addr_loopback;
    if (!destination.empty()) inet_pton(AF_INET6, destination.c_str(), &t.sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto& f = reinterpret_cast<sockaddr_in&>(from);
    auto& t = reinterpret_cast<sockaddr_in&>(to);
    f.sin_family = t.sin_family = AF_INET;
    inet_pton(AF_INET, sourceAddress.c_str(), &f.sin_addr);
    t.sin_port = htons(static_cast<std::uint16_t>(port));
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), length) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int connectLoopback(int port) { return connectFrom("127.0.0.1", port); }

Result<std::string> rawExchange(int port, std::string_view bytes, bool endAfterSend, std::chrono::seconds timeout) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(timeout);
  beast::error_code ec = await(ioc, [&](auto done) { stream.async_connect(loopback(port), done); });
  if (ec) return opError("connect", ec);
  ec = await(ioc, [&](auto done) { net::async_write(stream, net::buffer(bytes.data(), bytes.size()), done); });
  if (ec) return opError("write", ec);
  if (endAfterSend) stream.socket().shutdown(tcp::socket::shutdown_send, ec);

  std::string received;
  char scratch[4096];
  for (;;) {
    std::size_t n = 0;
    ec = await(ioc, [&](auto done) {
      stream.async_read_some(net::buffer(scratch), [&n, done](beast::error_code e, std::size_t got) mutable {
        n = got;
        done(e);
      });
    });
    received.append(scratch, n);
    if (ec == net::error::eof || ec == net::error::connection_reset) return received;
    if (ec) return opError("read", ec);
  }
}

}  // namespace testsupport
