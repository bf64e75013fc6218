// Listening: the listener, and the accept loop that admits each connection
// and hands it to a thread of its own.
#include "printagent/httpserver/listener.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "printagent/base/address.h"
#include "printagent/base/log.h"
#include "printagent/httpserver/admission.h"
#include "printagent/httpserver/connection.h"
#include "printagent/httpserver/error_text.h"
#include "printagent/httpserver/socket_platform.h"
#include "printagent/httpserver/warm_bodies.h"

namespace printagent::httpserver {

namespace {

// How often a waiting accept loop looks whether it was stopped.
constexpr int kStopCheckMs = 100;

// An IP address as it is, a host name through the resolver (IPv4 first).
base::Result<tcp::endpoint> resolve(net::io_context& ioc, const base::HostPort& hp) {
  beast::error_code ec;
  const auto ip = net::ip::make_address(hp.host, ec);
  if (!ec) return tcp::endpoint(ip, hp.port);

  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(hp.host, std::to_string(hp.port), tcp::resolver::numeric_service, ec);
  if (ec) return base::errorf("lookup %s: %s", hp.host.c_str(), errorText(ec).c_str());
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  if (results.empty()) return base::errorf("lookup %s: no such host", hp.host.c_str());
  return results.begin()->endpoint();
}

// Accept failures that pass (out of descriptors or memory, a client that
// reset before accept); anything else ends serving.
bool isTemporary(const beast::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory || ec == errc::connection_aborted ||
         ec == errc::resource_unavailable_try_again || ec == errc::interrupted;
}

}  // namespace

// The listener and everything its connections share; connection threads
// hold it so a socket never outlives its io_context.
struct Listener::Shared {
  explicit Shared(const Limits& l)
      : limits(l), admission(l), budget(l), bodies(l.warmBodyFor, l.warmBodyBytes), handshakeLog(l.handshakeLogEvery),
        requestLog(l.requestLogEvery, 1024, static_cast<std::uint64_t>(std::max(l.requestLogPerPeer, 1))) {}

  const Limits limits;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Admission admission;
  BodyBudget budget;
  WarmBodies bodies;
  PeerLogRate handshakeLog;
  PeerLogRate requestLog;
  std::atomic<bool> stopping{false};
};

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& address, const Limits& limits) {
  const auto failed = [&](std::string_view step, const beast::error_code& ec) {
    return base::errorf("listen tcp %s: %.*s: %s", address.c_str(), int(step.size()), step.data(),
                        errorText(ec).c_str());
  };
  if (base::Error bad = limits.check()) return base::Error::wrap("listen tcp " + address, bad);
  auto shared = std::make_shared<Shared>(limits);
  auto hp = base::splitHostPort(address);
  if (!hp.ok()) return base::Error::wrap("listen tcp " + address, hp.error());
  auto endpoint = resolve(shared->ioc, *hp);
  if (!endpoint.ok()) return base::Error::wrap("listen tcp " + address, endpoint.error());

  tcp::acceptor& acceptor = shared->acceptor;
  beast::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return failed("socket", ec);
  allowAddressReuse(acceptor, ec);
  if (ec) return failed("setsockopt", ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return failed("bind", ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  // Accept waits in waitReadable, so Stop() is seen within kStopCheckMs.
  acceptor.non_blocking(true, ec);
  if (ec) return failed("listen", ec);
  return std::unique_ptr<Listener>(new Listener(std::move(shared)));
}

Listener::~Listener() { Stop(); }

void Listener::Stop() {
  shared_->stopping = true;
  shared_->admission.stop();
}

unsigned short Listener::port() const {
  beast::error_code ec;
  return shared_->acceptor.local_endpoint(ec).port();
}

int Listener::activeConnections() const { return shared_->admission.active(); }

std::size_t Listener::bodyBudgetPeak() const { return shared_->budget.peak(); }

base::Error Listener::Serve(const Handler& handler, std::shared_ptr<const TLSContextHolder> tls) {
  Shared& s = *shared_;
  const ConnectionContext context{handler, s.limits, s.budget, s.bodies, s.handshakeLog, s.requestLog};
  auto backoff = std::chrono::milliseconds(5);
  base::Error result;
  while (!s.stopping && s.admission.awaitRoom()) {
    beast::error_code ec;
    if (!waitReadable(s.acceptor.native_handle(), kStopCheckMs, ec) && ec == net::error::timed_out) continue;
    tcp::socket socket(s.ioc);
    if (!ec) s.acceptor.accept(socket, ec);
    if (ec == net::error::would_block) continue;  // the client left before we took it
    if (ec) {
      if (!isTemporary(ec)) {
        result = base::errorf("accept: %s", errorText(ec).c_str());
        break;
      }
      base::logf("http: Accept error: %s; retrying in %lldms", errorText(ec).c_str(),
                 static_cast<long long>(backoff.count()));
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);

    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    // Over its share a LAN peer is closed at once, unanswered: answering
    // would cost the handshake the flood is made of.
    Slot slot = s.admission.admit(peer.address(), socket.native_handle());
    if (!slot) continue;
    socket.set_option(tcp::no_delay(true), ec);  // answers are small; send them at once
    std::shared_ptr<ssl::context> tlsContext = tls ? tls->get() : nullptr;
    try {
      std::thread([shared = shared_, &context, socket = std::move(socket), slot = std::move(slot),
                   tlsContext = std::move(tlsContext)]() mutable {
        serveConnection(context, std::move(socket), std::move(slot), std::move(tlsContext));
      }).detach();
    } catch (const std::exception& e) {  // no thread to spare: drop this client, keep serving
      base::logf("http: cannot start connection thread: %s", e.what());
    }
  }
  beast::error_code ignored;
  s.acceptor.close(ignored);
  s.admission.waitEmpty();
  return result;
}

}  // namespace printagent::httpserver
