// The connection loop: TLS sniffing and handshake, then keep-alive requests
// (read, answer, write) until the client, a limit or an error ends them,
// then a graceful close. Every read and write of a connection happens here.
#include "printagent/httpserver/connection.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "printagent/base/log.h"
#include "printagent/httpserver/deadline_socket.h"
#include "printagent/httpserver/error_text.h"
#include "printagent/httpserver/request_reader.h"

namespace printagent::httpserver {

namespace {

// How long a closing connection waits for the client's close_notify and FIN.
constexpr auto kCloseWait = std::chrono::seconds(2);
// Smaller bodies fit in memory the allocator already has; larger ones take
// warm memory kept from earlier requests.
constexpr std::uint64_t kLargeBody = 256 * 1024;

constexpr std::string_view kPlainHTTPOnTLSPort =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// A failed handshake is the one connection failure logged: it is how a
// device that does not trust the local CA yet shows up. A client that goes
// away or runs out of time mid-request is its own business, and a line for
// each would let any peer write to the log at will.
// "http: TLS handshake error from <peer>: <reason>", the first of a LAN
// peer at once, then at most one per handshakeLogEvery with the count left
// out. This PC's own are all logged: a program here could write to the log
// itself, and the installer and the diagnose script read these lines.
void logHandshakeFailure(const ConnectionContext& context, const Peer& peer, const std::string& from,
                         const std::string& reason) {
  const PeerLogRate::Verdict verdict = peer.thisPC ? PeerLogRate::Verdict{true, 0} : context.handshakeLog.admit(peer.key);
  if (!verdict.write) return;
  if (verdict.leftOut == 0) return base::logf("http: TLS handshake error from %s: %s", from.c_str(), reason.c_str());
  base::logf("http: TLS handshake error from %s: %s (%llu more from this peer left out)", from.c_str(),
             reason.c_str(), static_cast<unsigned long long>(verdict.leftOut));
}

// "127.0.0.1:53422" or "[::1]:53422".
std::string endpointText(const tcp::endpoint& peer) {
  const std::string host = peer.address().to_string();
  return (peer.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(peer.port());
}

// A token character of HTTP (RFC 9110, section 5.6.2), as method names use.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Plain HTTP on the TLS port is told so; anything else that is not TLS is a
// failed handshake. The first bytes (five, what a TLS record header takes)
// are read as a request line: a method token, then a space unless the
// method is longer than what was read. Any method counts, as a browser or
// script may send one we do not route.
bool looksLikeHTTP(std::string_view first) {
  const auto method = static_cast<std::size_t>(std::find_if_not(first.begin(), first.end(), isTokenChar) - first.begin());
  if (method == 0) return false;
  return method == first.size() ? first.size() >= 5 : first[method] == ' ';
}

bool expectsContinue(const Request& header) {
  return header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue");
}

class Connection {
 public:
  Connection(const ConnectionContext& context, tcp::socket socket, Slot slot, std::shared_ptr<ssl::context> tls)
      : context_(context), limits_(context.limits), socket_(std::move(socket)), slot_(std::move(slot)),
        tls_(std::move(tls)) {
    beast::error_code ec;
    ends_.local = socket_.socket().local_endpoint(ec);
    ends_.peer = socket_.socket().remote_endpoint(ec);
    peer_ = ec ? "unknown" : endpointText(ends_.peer);
    peerOf_ = Peer::of(ends_.peer.address());
    // The most it may hold: a whole header (or trailer section) at most.
    buffer_.max_size(std::max(limits_.headerBytes, std::size_t{5}));
  }

  void run() {
    // Sniffing, the handshake and the first byte of the first request.
    socket_.limit(limits_.handshake);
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
    if (ec) return logHandshakeFailure(context_, peerOf_, peer_, errorText(ec));
    if (!isTLS) {
      while (!ec && buffer_.size() < 5) buffer_.commit(socket_.read_some(buffer_.prepare(5 - buffer_.size()), ec));
      const auto first = static_cast<const char*>(buffer_.data().data());
      if (looksLikeHTTP(std::string_view(first, buffer_.size()))) {
        socket_.limit(limits_.answerStall, limits_.answerTotal);
        net::write(socket_, net::buffer(kPlainHTTPOnTLSPort), ec);
      } else {
        logHandshakeFailure(context_, peerOf_, peer_, "tls: first record does not look like a TLS handshake");
      }
      return;
    }
    ssl::stream<DeadlineSocket&> stream(socket_, *tls_);
    // The sniffed bytes start the handshake; the TLS layer takes all of them.
    stream.handshake(ssl::stream_base::server, buffer_.data(), ec);
    buffer_.consume(buffer_.size());
    if (ec) return logHandshakeFailure(context_, peerOf_, peer_, errorText(ec));
    session(stream);
    if (socket_.timedOut()) return;
    socket_.limit(kCloseWait);
    stream.shutdown(ec);  // close_notify, then a short wait for the client's
  }

  template <class Stream>
  void session(Stream& stream) {
    for (bool first = true;; first = false) {
      // The first request must start within the handshake limit, which is
      // still running; later ones within the keep-alive idle limit.
      if (!first) socket_.limit(limits_.idle);
      beast::error_code ec;
      if (buffer_.size() == 0) {
        buffer_.commit(stream.read_some(buffer_.prepare(std::min(kFirstRead, buffer_.max_size())), ec));
      }
      if (ec) return;  // closed, or silent too long: nothing to answer

      // The request has started: its header must come whole soon, the rest
      // keep coming. Until the header is in, a newcomer may take the slot.
      const auto started = DeadlineSocket::Clock::now();
      slot_.headerStarted();
      socket_.limit(limits_.requestStall, std::min<DeadlineSocket::Clock::duration>(limits_.headerTotal,
                                                                                   limits_.requestTotal));
      RequestReader reader(limits_, buffer_, [&stream](net::mutable_buffer b, beast::error_code& err) {
        return stream.read_some(b, err);
      });
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
      parser.body_limit(limits_.bodyBytes);
      BodyCharge charge(context_.budget, peerOf_);  // held until the answer is written
      ReadOutcome read = reader.readHeader(parser, charge);
      if (!read.complete()) return stop(stream, read, parser.get());
      slot_.headerDone();
      socket_.limit(limits_.requestStall, limits_.requestTotal - (DeadlineSocket::Clock::now() - started));
      if (!charge.growTo(reader.held(parser))) return refuse(stream, http::status::service_unavailable, parser.get());
      const bool large = reserveBody(parser);
      if (expectsContinue(parser.get())) {
        http::response<http::empty_body> proceed{http::status::continue_, 11};
        http::write(stream, proceed, ec);
        if (ec) return;
      }
      read = reader.readBody(parser, charge, large);
      if (!read.complete()) return stop(stream, read, parser.get());
      Request req = parser.release();
      if (!serveOne(stream, req)) return;
      // A large header or chunk framing grew the buffer; an idle connection
      // keeps no more than what it holds.
      if (buffer_.capacity() > kFirstRead) buffer_.shrink_to_fit();
    }
  }

  // Answers one complete request; false when the connection ends after it.
  template <class Stream>
  bool serveOne(Stream& stream, Request& req) {
    std::optional<Response> res = answer(req);
    // The handler only borrowed the request: the body's memory is still
    // here, and the next large request takes it warm.
    if (req.body().capacity() >= kLargeBody) context_.bodies.giveBack(std::move(req.body()));
    if (!res) return false;
    socket_.limit(limits_.answerStall, limits_.answerTotal);
    beast::error_code ec;
    http::write(stream, *res, ec);
    return !ec && res->keep_alive();
  }

  // The one buffer of a large body of declared length, taken before it
  // arrives; the handler may decode the job in place in it. True when taken.
  bool reserveBody(RequestParser& parser) {
    const auto length = parser.content_length();
    if (!length || *length < kLargeBody || parser.chunked()) return false;
    parser.get().body() = context_.bodies.take(static_cast<std::size_t>(*length));
    return true;
  }

  // A request not read whole: the reader's refusal is answered; a client
  // that left or went quiet gets nothing.
  template <class Stream>
  void stop(Stream& stream, const ReadOutcome& read, const Request& header) {
    if (read.refusal) refuse(stream, *read.refusal, header);
  }

  // The handler words the answer; the connection closes after it.
  template <class Stream>
  void refuse(Stream& stream, http::status status, const Request& header) {
    Response res = context_.handler.refuse(status, header);
    // The budget frees up as answers are written; a few seconds is a fair guess.
    if (status == http::status::service_unavailable) res.set(http::field::retry_after, "5");
    res.keep_alive(false);
    res.prepare_payload();
    socket_.limit(limits_.answerStall, limits_.answerTotal);
    beast::error_code ignored;
    http::write(stream, res, ignored);
  }

  // A handler that throws ends its connection without an answer; the server
  // keeps serving everybody else.
  std::optional<Response> answer(Request& req) {
    const PeerLogRate::Verdict logged =
        peerOf_.thisPC ? PeerLogRate::Verdict{true, 0} : context_.requestLog.admit(peerOf_.key);
    if (logged.leftOut > 0) {
      base::logf("http: %llu requests from %s were not logged (at most %d per %llds from one address)",
                 static_cast<unsigned long long>(logged.leftOut), peerOf_.key.to_string().c_str(),
                 limits_.requestLogPerPeer,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limits_.requestLogEvery).count()));
    }
    const base::RequestLinesOff quiet(!logged.write);
    try {
      return context_.handler.serve(req, ends_);
    } catch (const std::exception& e) {
      base::logf("http: panic serving %s: %s", peer_.c_str(), e.what());
    } catch (...) {
      base::logf("http: panic serving %s: unknown exception", peer_.c_str());
    }
    return std::nullopt;
  }

  // Half-closes, then reads whatever the client still sends until it closes
  // too (or kCloseWait passes): closing with unread request bytes would send
  // a reset that can destroy the answer before the client reads it. A peer
  // that ran out of time gets no such courtesy. The slot goes back before
  // the socket closes, so a stopping listener never shuts a socket number
  // that has been reused.
  void closeTCP() {
    beast::error_code ec;
    if (!socket_.timedOut()) {
      socket_.socket().shutdown(tcp::socket::shutdown_send, ec);
      socket_.limit(kCloseWait);
      char scratch[4096];
      while (!ec) socket_.read_some(net::buffer(scratch), ec);
    }
    tls_.reset();
    slot_.release();
    socket_.socket().close(ec);
  }

  const ConnectionContext& context_;
  const Limits& limits_;
  DeadlineSocket socket_;
  Slot slot_;
  std::shared_ptr<ssl::context> tls_;
  Endpoints ends_;
  std::string peer_;
  Peer peerOf_;
  beast::flat_buffer buffer_;  // lives across reads: it may hold the next request's start
};

}  // namespace

void serveConnection(const ConnectionContext& context, tcp::socket socket, Slot slot,
                     std::shared_ptr<ssl::context> tls) {
  try {
    Connection(context, std::move(socket), std::move(slot), std::move(tls)).run();
  } catch (const std::exception& e) {  // out of memory and the like
    base::logf("http: connection failed: %s", e.what());
  } catch (...) {
    base::logLine("http: connection failed: unknown exception");
  }
}

}  // namespace printagent::httpserver
