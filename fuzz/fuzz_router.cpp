// Raw bytes parsed as an HTTP request and fed through the CORS layer, the
// route table and the handlers in memory (no socket; POSTs are left out so
// no printer is ever dialled).
#include <cstdint>
#include <string_view>

#include "printagent/app/server.h"

namespace {
const printagent::app::Server& server() {
  static const printagent::app::Server s =
      printagent::app::NewServer({.Port = 1, .BindHost = "127.0.0.1", .CertDir = "/nonexistent-fuzz-dir",
                             .Version = "1.0.0", .Platform = "linux/amd64"});
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = printagent::http;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(1 << 20);
  printagent::beast::error_code ec;
  parser.put(printagent::net::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;
  const auto& req = parser.get();
  // A POST could reach a print handler and dial the address in its body;
  // the fuzzer must never send traffic anywhere.
  if (req.method() == http::verb::post) return 0;
  auto request = parser.release();
  (void)server().serve(request, {});
  return 0;
}
