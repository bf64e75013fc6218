// Reading one request from a connection within what the connection may
// hold: the read buffer within headerBytes, so the header and the trailer
// section (with the last chunk's line) too, a chunk-size line's extensions
// within chunkLineBytes, and everything it buffers charged to the body
// budget. Beast's parser bounds the header and the body, but neither a
// chunk-size line with its extensions nor the trailer section: without
// these bounds the read buffer grows with every byte a client sends there.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "printagent/base/asio.h"
#include "printagent/httpserver/admission.h"
#include "printagent/httpserver/limits.h"

namespace printagent::httpserver {

using RequestParser = http::request_parser<http::string_body>;
// One read from the connection into the buffer given.
using ReadSome = std::function<std::size_t(net::mutable_buffer, beast::error_code&)>;

// What a connection's read buffer takes for the start of a request. A
// request that fits into it needs nothing from the body budget.
inline constexpr std::size_t kFirstRead = 4096;

// How reading a request ended: complete, refused with an answer (the
// connection closes after it), or ended without one (the client left, a
// time limit passed).
struct ReadOutcome {
  beast::error_code ec;
  std::optional<http::status> refusal;

  bool complete() const { return !ec && !refusal; }
};

// What a chunked body's parser waits for when it needs more bytes, judged
// from the bytes it has not taken yet.
enum class ChunkWait { sizeLine, trailer };
ChunkWait chunkWait(std::string_view unparsed);

class RequestReader {
 public:
  // The buffer lives across requests of the connection: it may hold the
  // start of the next one. Its size is bounded here, to headerBytes.
  RequestReader(const Limits& limits, beast::flat_buffer& buffer, ReadSome readSome);

  ReadOutcome readHeader(RequestParser& parser, BodyCharge& charge);
  // The body through the parser, or, when `straight`, a body of declared
  // length straight into the body the parser's message already holds.
  ReadOutcome readBody(RequestParser& parser, BodyCharge& charge, bool straight);

  // The memory the request holds now, as the budget counts it.
  std::size_t held(const RequestParser& parser) const;

 private:
  template <class Done>
  ReadOutcome readUntil(RequestParser& parser, BodyCharge& charge, Done done);
  // The answer when the bytes the parser waits on have passed their bound.
  std::optional<http::status> overBound(const RequestParser& parser) const;
  ReadOutcome readStraight(RequestParser& parser);

  const Limits& limits_;
  beast::flat_buffer& buffer_;
  ReadSome readSome_;
  // Refuses a chunk line that arrived whole with its extensions over the bound.
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> onChunkHeader_;
};

}  // namespace printagent::httpserver
