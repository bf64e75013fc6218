#include "printagent/httpserver/request_reader.h"

#include <algorithm>

#include "printagent/base/strings.h"

namespace printagent::httpserver {

namespace {

// The most one read asks for, as Beast's own reads do.
constexpr std::size_t kReadPiece = 64 << 10;
// What a chunk-size line holds besides its extensions: the CRLF ending the
// chunk before, 16 hex digits of size and its own CRLF.
constexpr std::size_t kChunkLineFrame = 2 + 16 + 2;

bool isMalformed(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec.value() >= static_cast<int>(http::error::bad_line_ending) &&
         ec.value() <= static_cast<int>(http::error::bad_obs_fold);
}

// The parser's error as the outcome: the refusals the client is told of,
// anything else ends the connection without a word.
ReadOutcome outcomeOf(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return {ec, http::status::payload_too_large};
  if (ec == http::error::header_limit) return {ec, http::status::request_header_fields_too_large};
  if (isMalformed(ec)) return {ec, http::status::bad_request};
  return {ec, std::nullopt};
}

ReadOutcome refused(http::status status) { return {{}, status}; }

}  // namespace

ChunkWait chunkWait(std::string_view unparsed) {
  // The CRLF that ends the chunk before this one.
  if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
  const std::size_t lineEnd = unparsed.find("\r\n");
  if (lineEnd == std::string_view::npos) return ChunkWait::sizeLine;
  // A whole line the parser did not take is the last chunk's, "0" with any
  // extensions: the parser waits for the end of the trailer section.
  std::size_t digits = 0;
  while (digits < lineEnd && base::hexDigitValue(unparsed[digits]) >= 0) ++digits;
  const bool zero = digits > 0 && unparsed.substr(0, digits).find_first_not_of('0') == std::string_view::npos;
  return zero ? ChunkWait::trailer : ChunkWait::sizeLine;
}

RequestReader::RequestReader(const Limits& limits, beast::flat_buffer& buffer, ReadSome readSome)
    : limits_(limits),
      buffer_(buffer),
      readSome_(std::move(readSome)),
      onChunkHeader_([this](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
        if (extensions.size() > limits_.chunkLineBytes) ec = http::error::bad_chunk_extension;
      }) {
  buffer_.max_size(limits_.headerBytes);
}

std::size_t RequestReader::held(const RequestParser& parser) const {
  const std::size_t buffered = buffer_.capacity() > kFirstRead ? buffer_.capacity() - kFirstRead : 0;
  if (!parser.is_header_done()) return buffered;
  if (const auto length = parser.content_length()) {
    return buffered + static_cast<std::size_t>(*length) * limits_.bodyOverhead;
  }
  const std::string& body = parser.get().body();
  return buffered + body.capacity() + body.size() * (limits_.bodyOverhead - 1);
}

ReadOutcome RequestReader::readHeader(RequestParser& parser, BodyCharge& charge) {
  // One step at a time, so the parser stops where the header ends.
  parser.eager(false);
  return readUntil(parser, charge, [&] { return parser.is_header_done(); });
}

ReadOutcome RequestReader::readBody(RequestParser& parser, BodyCharge& charge, bool straight) {
  if (straight) return readStraight(parser);
  // Every whole chunk the buffer holds in one call: many tiny chunks cost
  // one pass, not one call each.
  parser.eager(true);
  parser.on_chunk_header(onChunkHeader_);
  return readUntil(parser, charge, [&] { return parser.is_done(); });
}

template <class Done>
ReadOutcome RequestReader::readUntil(RequestParser& parser, BodyCharge& charge, Done done) {
  beast::error_code ec;
  while (!done()) {
    if (buffer_.size() > 0) {
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != http::error::need_more) return outcomeOf(ec);
      if (!charge.growTo(held(parser))) return refused(http::status::service_unavailable);
      if (!ec && used > 0) continue;
    }
    // The parser waits for more of something that must stay within its bound.
    if (const auto status = overBound(parser)) return refused(*status);
    const std::size_t n = readSome_(buffer_.prepare(std::min(kReadPiece, buffer_.max_size() - buffer_.size())), ec);
    buffer_.commit(n);
    if (ec) return {ec, std::nullopt};  // the client left or ran out of time
    if (!charge.growTo(held(parser))) return refused(http::status::service_unavailable);
  }
  return {};
}

std::optional<http::status> RequestReader::overBound(const RequestParser& parser) const {
  // Whatever the parser waits for must fit into the read buffer.
  const bool full = buffer_.size() >= buffer_.max_size();
  // The parser bounds the header itself (headerBytes, the buffer's size).
  if (!parser.is_header_done()) return full ? std::optional(http::status::request_header_fields_too_large) : std::nullopt;
  if (!parser.chunked()) return std::nullopt;  // a body of declared length is taken as it comes
  const std::string_view unparsed(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (chunkWait(unparsed) == ChunkWait::trailer) {
    if (full) return http::status::request_header_fields_too_large;
  } else if (full || unparsed.size() > limits_.chunkLineBytes + kChunkLineFrame) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

// Bytes that came with the header first, then the rest from the stream.
ReadOutcome RequestReader::readStraight(RequestParser& parser) {
  std::string& body = parser.get().body();
  const auto length = static_cast<std::size_t>(*parser.content_length());
  const std::size_t buffered = std::min(buffer_.size(), length);
  body.resize(length);
  net::buffer_copy(net::buffer(body.data(), buffered), buffer_.data());
  buffer_.consume(buffered);
  beast::error_code ec;
  for (std::size_t done = buffered; done < length && !ec;) {
    done += readSome_(net::buffer(body.data() + done, length - done), ec);
  }
  return {ec, std::nullopt};
}

}  // namespace printagent::httpserver
