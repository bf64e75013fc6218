// Stand-in for curl.exe in the wine prefix, which has none. It does what
// diagnose.cmd relies on, as the real one does: an HTTPS GET verified
// against the system's Root store (or not, with -k), the status written by
// -w "%{http_code}" ("000" when nothing answered or the certificate was
// refused), the body to -o (nul discards it), --max-time for the whole
// exchange, and curl's exit codes (7 connect, 28 time-out, 35 handshake,
// 60 certificate). Only https://<IPv4>:<port>/<path> URLs.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "printagent/base/asio.h"
#include "printagent/wininstall/internal.h"

namespace {

namespace wi = printagent::wininstall;
namespace beast = printagent::beast;
namespace http = printagent::http;
namespace net = printagent::net;
namespace ssl = printagent::ssl;
using printagent::tcp;
using error_code = beast::error_code;

// The defaults hold when an option is absent; an empty output sends the body to stdout.
struct Options {
  bool insecure = false;
  std::string output;
  std::string writeOut;
  int maxSeconds = 300;
  std::string host, target;
  unsigned short port = 443;
};

bool parseURL(const std::string& url, Options& o) {
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) return false;
  const std::size_t slash = url.find('/', scheme.size());
  const std::string authority = url.substr(scheme.size(), slash - scheme.size());
  o.target = slash == std::string::npos ? "/" : url.substr(slash);
  const std::size_t colon = authority.rfind(':');
  o.host = authority.substr(0, colon);
  if (colon != std::string::npos) o.port = static_cast<unsigned short>(std::atoi(authority.c_str() + colon + 1));
  error_code ec;
  net::ip::make_address_v4(o.host, ec);
  return !ec && o.port != 0;
}

// The -w text with %{http_code} replaced, as curl writes it.
std::string writeOut(std::string format, unsigned status) {
  char code[8];
  std::snprintf(code, sizeof code, "%03u", status);
  // 12 is the length of %{http_code}. The digits put in its place cannot form a new match, so the
  // loop ends.
  for (std::size_t at; (at = format.find("%{http_code}")) != std::string::npos;) format.replace(at, 12, code);
  return format;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value falls through to the unknown-option branch and exits with 2.
    const bool hasValue = i + 1 < argc;
    if (a == "-s" || a == "--silent") continue;
    if (a == "-k" || a == "--insecure") {
      o.insecure = true;
    } else if (a == "-o" && hasValue) {
      o.output = argv[++i];
    } else if (a == "-w" && hasValue) {
      o.writeOut = argv[++i];
    } else if (a == "--max-time" && hasValue) {
      o.maxSeconds = std::atoi(argv[++i]);
    } else if (!a.empty() && a[0] != '-') {
      url = a;
    } else {
      std::fprintf(stderr, "curl: option %s: is unknown\n", a.c_str());
      return 2;
    }
  }
  if (!parseURL(url, o)) {
    std::fprintf(stderr, "curl: (3) URL rejected: %s\n", url.c_str());
    return 3;
  }

  net::io_context io;
  ssl::context tls(ssl::context::tls_client);
  // Set up before the stream is built, because a connection copies the verify mode from its
  // context at creation.
  if (!o.insecure) {
    tls.set_verify_mode(ssl::verify_peer);
    (void)wi::loadTrustedRoots(tls.native_handle());
  }
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  // Verification then also requires the certificate to name this IP address, not just to chain to
  // a known root.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), o.host.c_str());
  http::request<http::empty_body> request(http::verb::get, o.target, 11);
  request.set(http::field::host, o.host + ":" + std::to_string(o.port));
  request.set(http::field::user_agent, "curl/8.0");
  beast::flat_buffer buffer;
  http::response<http::string_body> response;

  int exitCode = 0;
  // Keeps the first failure's code. A step that fails starts no further operation, which lets
  // io.run() return.
  const auto fail = [&](int code) {
    if (exitCode == 0) exitCode = code;
  };
  const auto timedOut = [](const error_code& ec) { return ec == beast::error::timeout; };
  // Set once and not renewed between steps, so this one deadline spans connect, handshake, write
  // and read.
  stream.next_layer().expires_after(std::chrono::seconds(o.maxSeconds));
  stream.next_layer().async_connect(tcp::endpoint(net::ip::make_address_v4(o.host), o.port), [&](error_code ec) {
    if (ec) return fail(timedOut(ec) ? 28 : 7);
    stream.async_handshake(ssl::stream_base::client, [&](error_code ec) {
      if (ec) {
        // Tells a refused certificate (60) from any other handshake failure (35); a time-out takes
        // precedence over both.
        const bool refused = SSL_get_verify_result(stream.native_handle()) != X509_V_OK;
        return fail(timedOut(ec) ? 28 : refused ? 60 : 35);
      }
      http::async_write(stream, request, [&](error_code ec, std::size_t) {
        if (ec) return fail(timedOut(ec) ? 28 : 55);
        http::async_read(stream, buffer, response, [&](error_code ec, std::size_t) {
          if (ec) fail(timedOut(ec) ? 28 : 56);
        });
      });
    });
  });
  // Runs the whole chain of handlers; they capture main's locals by reference, so those must live
  // until this returns.
  io.run();

  // Any failure gives status 0, printed as 000, even if the response broke off after its status
  // line had arrived.
  const unsigned status = exitCode == 0 ? response.result_int() : 0;
  if (exitCode == 0 && !o.output.empty() && o.output != "nul" && o.output != "NUL") {
    std::ofstream(o.output, std::ios::binary) << response.body();
  } else if (exitCode == 0 && o.output.empty()) {
    std::fwrite(response.body().data(), 1, response.body().size(), stdout);
  }
  // Written after the body, and on failure too, so the caller gets a status text whatever the exit
  // code.
  std::fputs(writeOut(o.writeOut, status).c_str(), stdout);
  return exitCode;
}
