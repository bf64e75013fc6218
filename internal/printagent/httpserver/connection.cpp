// The connection loop: TLS sniffing and handshake, then keep-alive requests
// (read, serve, write) until the client or an error ends them, then a
// graceful close. All socket I/O of the server happens here.
#include "printagent/httpserver/connection.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "printagent/base/log.h"
#include "printagent/cors.h"
#include "printagent/httpserver/deadline_socket.h"
#include "printagent/envelope.h"
#include "printagent/httpserver/error_text.h"

namespace printagent {

namespace {

// How long a closing connection waits for the client's close_notify and FIN.
constexpr auto kCloseWait = std::chrono::seconds(2);

constexpr std::string_view kPlainHTTPOnTLSPort =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// "127.0.0.1:53422" or "[::1]:53422".
std::string peerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  const std::string host = peer.address().to_string();
  return (peer.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(peer.port());
}

// The one place connection errors are reported. A client that goes away is
// its own business; a failed handshake is logged because that is how a
// device that does not trust the local CA yet shows up.
void fail(const beast::error_code& ec, std::string_view what, const std::string& peer) {
  if (what == "handshake") base::logf("http: TLS handshake error from %s: %s", peer.c_str(), errorText(ec).c_str());
}

// Plain HTTP on the TLS port is told so; anything else that is not TLS is a
// failed handshake. Five bytes are what a TLS record header would take.
bool looksLikeHTTP(std::string_view first) {
  for (const std::string_view method : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (first.substr(0, 5) == method) return true;
  }
  return false;
}

bool isMalformed(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec.value() >= static_cast<int>(http::error::bad_line_ending) &&
         ec.value() <= static_cast<int>(http::error::bad_obs_fold);
}

// For requests that never reach the router; the connection closes after it.
Response plainError(http::status status) {
  Response w{status, 11};
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.body() = std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status));
  w.keep_alive(false);
  w.prepare_payload();
  return w;
}

// A body over the limit is refused before it is read; the header is known,
// so the answer carries the CORS headers like any other.
Response bodyTooLarge(const Request& header) {
  Response w{http::status::payload_too_large, header.version()};
  applyCORS(w, header);
  writeErr(w, http::status::payload_too_large, "request body too large");
  w.keep_alive(false);
  w.prepare_payload();
  return w;
}

bool expectsContinue(const Request& header) {
  return header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue");
}

class Connection {
 public:
  Connection(const Server& server, tcp::socket socket, ssl::context* tls)
      : server_(server), limits_(server.limits()), socket_(std::move(socket)), tls_(tls),
        peer_(peerAddress(socket_.socket())) {}

  void run() {
    // Sniffing and the TLS handshake get the time of receiving one request.
    socket_.expiresAfter(limits_.receive);
    if (tls_) {
      runTLS();
    } else {
      session(socket_);
    }
    closeTCP();
  }

 private:
  void runTLS() {
    beast::error_code ec;
    const bool isTLS = beast::detect_ssl(socket_, buffer_, ec);
    if (ec) return fail(ec, "handshake", peer_);
    if (!isTLS) {
      while (!ec && buffer_.size() < 5) buffer_.commit(socket_.read_some(buffer_.prepare(5 - buffer_.size()), ec));
      const auto first = static_cast<const char*>(buffer_.data().data());
      if (looksLikeHTTP(std::string_view(first, buffer_.size()))) {
        net::write(socket_, net::buffer(kPlainHTTPOnTLSPort), ec);
      } else {
        base::logf("http: TLS handshake error from %s: tls: first record does not look like a TLS handshake",
                   peer_.c_str());
      }
      return;
    }
    ssl::stream<DeadlineSocket&> stream(socket_, *tls_);
    // The sniffed bytes start the handshake; the TLS layer takes all of them.
    stream.handshake(ssl::stream_base::server, buffer_.data(), ec);
    buffer_.consume(buffer_.size());
    if (ec) return fail(ec, "handshake", peer_);
    session(stream);
    socket_.expiresAfter(kCloseWait);
    stream.shutdown(ec);  // close_notify, then a short wait for the client's
  }

  template <class Stream>
  void session(Stream& stream) {
    for (;;) {
      // Waiting for the next keep-alive request counts as receiving it.
      socket_.expiresAfter(limits_.receive);
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
      parser.body_limit(limits_.bodyBytes);
      beast::error_code ec;
      http::read_header(stream, buffer_, parser, ec);
      if (!ec && expectsContinue(parser.get())) {
        http::response<http::empty_body> proceed{http::status::continue_, 11};
        http::write(stream, proceed, ec);
      }
      if (!ec) http::read(stream, buffer_, parser, ec);
      if (ec) return answerReadError(stream, ec, parser.get());

      // No limit while a handler runs: a slow printer is not the client's fault.
      socket_.expiresNever();
      std::optional<Response> res = answer(parser.get());
      if (!res) return;
      http::write(stream, *res, ec);
      if (ec) return fail(ec, "write", peer_);
      if (!res->keep_alive()) return;
    }
  }

  template <class Stream>
  void answerReadError(Stream& stream, const beast::error_code& ec, const Request& header) {
    std::optional<Response> res;
    if (ec == http::error::body_limit) {
      res = bodyTooLarge(header);
    } else if (ec == http::error::header_limit) {
      res = plainError(http::status::request_header_fields_too_large);
    } else if (isMalformed(ec)) {
      res = plainError(http::status::bad_request);
    }
    if (!res) return fail(ec, "read", peer_);
    beast::error_code ignored;
    http::write(stream, *res, ignored);
  }

  // A handler that throws ends its connection without an answer; the server
  // keeps serving everybody else.
  std::optional<Response> answer(const Request& req) {
    try {
      return server_.serve(req);
    } catch (const std::exception& e) {
      base::logf("http: panic serving %s: %s", peer_.c_str(), e.what());
    } catch (...) {
      base::logf("http: panic serving %s: unknown exception", peer_.c_str());
    }
    return std::nullopt;
  }

  // Half-closes, then reads whatever the client still sends until it closes
  // too (or kCloseWait passes): closing with unread request bytes would send
  // a reset that can destroy the answer before the client reads it.
  void closeTCP() {
    beast::error_code ec;
    socket_.socket().shutdown(tcp::socket::shutdown_send, ec);
    socket_.expiresAfter(kCloseWait);
    char scratch[4096];
    while (!ec) socket_.read_some(net::buffer(scratch), ec);
    socket_.socket().close(ec);
  }

  const Server& server_;
  const ServerLimits limits_;
  DeadlineSocket socket_;
  ssl::context* tls_;
  const std::string peer_;
  beast::flat_buffer buffer_;  // lives across reads: it may hold the next request's start
};

}  // namespace

void serveConnection(const Server& server, tcp::socket socket, ssl::context* tls) {
  try {
    Connection(server, std::move(socket), tls).run();
  } catch (const std::exception& e) {  // out of memory and the like
    base::logf("http: connection failed: %s", e.what());
  } catch (...) {
    base::logLine("http: connection failed: unknown exception");
  }
}

}  // namespace printagent
