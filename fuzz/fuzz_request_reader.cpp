// Raw bytes read as one request the way a connection reads it: in pieces
// of sizes the input chooses, through the bounds on the header, chunk-size
// lines and the trailer, with everything buffered charged to a budget.
// Whatever the bytes, the read buffer stays within its bound and the charge
// within what a request may hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "printagent/httpserver/request_reader.h"

namespace {

using namespace printagent;
using namespace printagent::httpserver;

Limits smallLimits() {
  Limits limits;
  limits.headerBytes = 2048;
  limits.chunkLineBytes = 256;
  limits.bodyBytes = 16 << 10;
  limits.bodyBudget = std::size_t{1} << 30;
  return limits;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Limits limits = smallLimits();
  if (size < 1) return 0;
  // The first byte: the size of every read, 1 to 256 bytes.
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  beast::flat_buffer buffer;
  RequestReader reader(limits, buffer, [&](net::mutable_buffer into, beast::error_code& ec) {
    check(buffer.size() <= buffer.max_size());
    if (input.empty()) {
      ec = net::error::eof;
      return std::size_t{0};
    }
    const std::size_t n = std::min({into.size(), piece, input.size()});
    std::memcpy(into.data(), input.data(), n);
    input.remove_prefix(n);
    return n;
  });
  BodyBudget budget(limits);
  BodyCharge charge(budget, Peer::of(net::ip::make_address("127.0.0.1")));
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser.body_limit(limits.bodyBytes);
  ReadOutcome read = reader.readHeader(parser, charge);
  if (read.complete()) read = reader.readBody(parser, charge, /*straight=*/false);
  if (read.complete()) check(parser.get().body().size() <= limits.bodyBytes);
  // The read buffer, and a body that may double as it grows.
  check(budget.peak() <= limits.headerBytes + 2 * limits.bodyBytes * limits.bodyOverhead);
  return 0;
}
