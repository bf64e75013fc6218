// Listening: the listen address, the listener and the accept loop that hands
// each connection to a thread of its own.
#include <charconv>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "printagent/base/log.h"
#include "printagent/base/strings.h"
#include "printagent/httpserver/connection.h"
#include "printagent/httpserver/error_text.h"
#include "printagent/server.h"
#include "printagent/httpserver/socket_platform.h"
#include "printagent/httpserver/tls_context.h"

namespace printagent {

namespace {

// At most `limit` connections at once. The accept loop waits for a free slot,
// so further clients queue in the listen backlog instead of being refused.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(int limit) : free_(limit) {}

  void acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
};

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[ipv6]:port"; a bare IPv6 host has too many colons.
base::Result<HostPort> splitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::errorf("address %.*s: missing port in address", int(address.size()), address.data());
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::errorf("address %.*s: too many colons in address", int(address.size()), address.data());
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

base::Result<unsigned short> parsePort(const std::string& text) {
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return base::errorf("address %s: invalid port", text.c_str());
  }
  return static_cast<unsigned short>(port);
}

// An IP address as it is, a host name through the resolver (IPv4 first).
base::Result<tcp::endpoint> resolve(net::io_context& ioc, const HostPort& hp) {
  auto port = parsePort(hp.port);
  if (!port.ok()) return port.error();
  beast::error_code ec;
  const auto ip = net::ip::make_address(hp.host, ec);
  if (!ec) return tcp::endpoint(ip, *port);

  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(hp.host, hp.port, tcp::resolver::numeric_service, ec);
  if (ec) return base::errorf("lookup %s: %s", hp.host.c_str(), errorText(ec).c_str());
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  if (results.empty()) return base::errorf("lookup %s: no such host", hp.host.c_str());
  return results.begin()->endpoint();
}

base::Result<std::unique_ptr<tcp::acceptor>> listen(net::io_context& ioc, const std::string& address) {
  const auto failed = [&](std::string_view step, const beast::error_code& ec) {
    return base::errorf("listen tcp %s: %.*s: %s", address.c_str(), int(step.size()), step.data(),
                        errorText(ec).c_str());
  };
  auto hp = splitHostPort(address);
  if (!hp.ok()) return base::Error::wrap("listen tcp " + address, hp.error());
  auto endpoint = resolve(ioc, *hp);
  if (!endpoint.ok()) return base::Error::wrap("listen tcp " + address, endpoint.error());

  auto listener = std::make_unique<tcp::acceptor>(ioc);
  beast::error_code ec;
  listener->open(endpoint->protocol(), ec);
  if (ec) return failed("socket", ec);
  allowAddressReuse(*listener, ec);
  if (ec) return failed("setsockopt", ec);
  listener->bind(*endpoint, ec);
  if (ec) return failed("bind", ec);
  listener->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  return listener;
}

// Accept failures that pass (out of descriptors or memory, a client that
// reset before accept); anything else ends serving.
bool isTemporary(const beast::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory || ec == errc::connection_aborted ||
         ec == errc::resource_unavailable_try_again || ec == errc::interrupted;
}

// The listener and everything its sockets need; connection threads share it
// so a socket never outlives its io_context.
struct Listening {
  net::io_context ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
};

base::Error acceptLoop(const Server& server, std::shared_ptr<Listening> listening,
                       std::shared_ptr<ssl::context> tls) {
  auto slots = std::make_shared<ConnectionSlots>(server.limits().connections);
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    slots->acquire();
    tcp::socket socket(listening->ioc);
    beast::error_code ec;
    listening->acceptor->accept(socket, ec);
    if (ec) {
      slots->release();
      if (!isTemporary(ec)) return base::errorf("accept: %s", errorText(ec).c_str());
      base::logf("http: Accept error: %s; retrying in %lldms", errorText(ec).c_str(),
                 static_cast<long long>(backoff.count()));
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    socket.set_option(tcp::no_delay(true), ec);  // answers are small; send them at once
    try {
      std::thread([&server, listening, tls, slots, socket = std::move(socket)]() mutable {
        serveConnection(server, std::move(socket), tls.get());
        slots->release();
      }).detach();
    } catch (const std::exception& e) {  // no thread to spare: drop this client, keep serving
      slots->release();
      base::logf("http: cannot start connection thread: %s", e.what());
    }
  }
}

base::Result<std::shared_ptr<Listening>> openListener(const std::string& address) {
  auto listening = std::make_shared<Listening>();
  auto acceptor = listen(listening->ioc, address);
  if (!acceptor.ok()) return acceptor.error();
  listening->acceptor = std::move(*acceptor);
  return listening;
}

}  // namespace

std::string Server::listenAddress() const {
  std::string_view host = base::trimSpace(cfg.BindHost);
  if (host.empty()) host = "127.0.0.1";
  return base::strformat("%.*s:%d", static_cast<int>(host.size()), host.data(), cfg.Port);
}

base::Error Server::ListenAndServe() {
  auto listening = openListener(listenAddress());
  if (!listening.ok()) return listening.error();
  return acceptLoop(*this, *listening, nullptr);
}

base::Error Server::ListenAndServeTLS(const std::string& certFile, const std::string& keyFile) {
  auto listening = openListener(listenAddress());
  if (!listening.ok()) return listening.error();
  auto tls = loadServerTLS(certFile, keyFile);
  if (!tls.ok()) return tls.error();
  return acceptLoop(*this, *listening, *tls);
}

}  // namespace printagent
