// The health wait: polls the agent's /health over HTTPS, verified against the
// system's trusted roots, until it answers or the limit passes.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <thread>

#include "printagent/base/asio.h"
#include "printagent/base/strings.h"
#include "printagent/wininstall/internal.h"

namespace printagent::wininstall {

namespace {
constexpr const char* kHealthHost = "127.0.0.1";

struct HealthAnswer {
  unsigned status = 0;
  std::string body;
};

// One client for all attempts: the TLS settings and the system's roots are
// set up once per wait.
class HealthClient {
 public:
  explicit HealthClient(const HealthProbe& probe) : probe_(probe), tls_(ssl::context::tls_client) {
    tls_.set_verify_mode(ssl::verify_peer);
    // Without roots every handshake fails verification, which the attempts
    // then report; nothing else to do here.
    (void)loadTrustedRoots(tls_.native_handle());
  }

  // One GET of /health; the whole exchange must finish within the attempt's
  // time-out.
  base::Result<HealthAnswer> get() {
    beast::ssl_stream<beast::tcp_stream> stream(io_, tls_);
    // Verify the certificate for the IP address we dial; no SNI for an IP.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), kHealthHost);

    http::request<http::empty_body> request(http::verb::get, "/health", 11);
    request.set(http::field::host, base::strformat("%s:%d", kHealthHost, probe_.port));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;

    const char* failedStep = nullptr;
    beast::error_code failure;
    auto fail = [&](const char* step, beast::error_code ec) {
      failedStep = step;
      failure = ec;
    };
    const tcp::endpoint endpoint(net::ip::make_address_v4(kHealthHost), static_cast<unsigned short>(probe_.port));

    stream.next_layer().expires_after(probe_.attemptTimeout);  // covers every step below
    stream.next_layer().async_connect(endpoint, [&](beast::error_code ec) {
      if (ec) return fail("connect", ec);
      stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) return fail("tls handshake", ec);
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
          if (ec) return fail("write request", ec);
          http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) {
            if (ec) fail("read response", ec);
          });
        });
      });
    });
    io_.restart();
    io_.run();

    if (failedStep) {
      return base::errorf("get https://%s:%d/health: %s: %s", kHealthHost, probe_.port, failedStep,
                          failure.message().c_str());
    }
    return HealthAnswer{response.result_int(), std::move(response.body())};
  }

 private:
  HealthProbe probe_;
  net::io_context io_;
  ssl::context tls_;
};
}  // namespace

base::Error awaitAgentHealth(milliseconds limit, const HealthProbe& probe, const base::DetachedChild* agent) {
  using clock = std::chrono::steady_clock;
  HealthClient client(probe);
  const auto deadline = clock::now() + limit;
  std::string lastError;
  // The deadline is checked only before an attempt, so the wait may outrun
  // the limit by one attempt's time-out.
  while (clock::now() < deadline) {
    base::Result<HealthAnswer> answer = client.get();
    if (!answer.ok()) {
      lastError = answer.error().text();
    } else if (answer->status == 200 && answer->body.find("\"ok\"") != std::string::npos) {
      return {};
    } else {
      lastError = "unexpected health response: " + std::string(base::trimSpace(answer->body));
    }
    // An agent that has ended will never answer: often another program holds the port.
    if (agent) {
      if (std::optional<std::string> ended = agent->ended()) {
        return base::errorf(
            "the agent stopped before it answered on https://127.0.0.1:9110 (%s); another program may be using "
            "port 9110\r\n\r\nCheck log: %s",
            ended->c_str(), agentLogPath().c_str());
      }
    }
    std::this_thread::sleep_for(probe.pause);
  }
  if (lastError.empty()) lastError = "timeout";
  return base::errorf("agent not listening on https://127.0.0.1:9110 (%s)\r\n\r\nCheck log: %s", lastError.c_str(),
                      agentLogPath().c_str());
}

}  // namespace printagent::wininstall
