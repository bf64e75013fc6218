// The transport on its own, behind an echo handler: how it reads requests
// whose framing never ends, within the bounds of what a connection holds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "printagent/httpserver/echo_server_test.h"
#include "printagent/httpserver/request_reader.h"
#include "tests/support/flood.h"
#include "tests/support/https_client.h"

namespace printagent::httpserver {
namespace {

using namespace std::chrono_literals;

// The echo closes the connection after a whole request too.
const std::string kChunkedHead =
    "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ChunkedFraming, EachUnitIsReadWithinItsBoundAndAnsweredPastIt) {
  Limits limits;
  limits.headerBytes = 8 << 10;
  limits.chunkLineBytes = 1 << 10;
  limits.bodyBytes = 64 << 10;
  const std::size_t framingBound = limits.headerBytes;  // what the read buffer may hold

  const struct {
    const char* name;
    std::string start;
    std::string piece;  // sent again and again after start; empty: start is all
    int status;
    std::string body;  // the echo, for status 200
  } cases[] = {
      {"endless chunk extension", kChunkedHead + "1;a=b", ";a=b", 400, ""},
      {"endless trailer line", kChunkedHead + "1\r\nx\r\n0\r\nX-Trailer: ", "a", 431, ""},
      {"endless trailer of short lines", kChunkedHead + "0\r\n", "X-T: 1\r\n", 431, ""},
      {"endless chunk-size digits", kChunkedHead + "1", "0", 400, ""},
      {"many tiny chunks past the body limit", kChunkedHead, "1\r\nx\r\n", 413, ""},
      {"many tiny chunks within it", kChunkedHead + repeat("1\r\nx\r\n", 60000) + "0\r\n\r\n", "", 200,
       std::string(60000, 'x')},
      {"a chunk extension one byte over its bound, arriving whole",
       kChunkedHead + "1;" + std::string(limits.chunkLineBytes, 'e') + "\r\nx\r\n0\r\n\r\n", "", 400, ""},
      {"a chunk extension at its bound",
       kChunkedHead + "1;" + std::string(limits.chunkLineBytes - 1, 'e') + "\r\nx\r\n0\r\n\r\n", "", 200, "x"},
      {"a trailer within its bound", kChunkedHead + "2\r\nxy\r\n0\r\nX-A: " + std::string(4000, 'a') + "\r\n\r\n", "",
       200, "xy"},
      {"a last chunk with an extension and a trailer", kChunkedHead + "3\r\nabc\r\n000;done\r\nX-A: 1\r\n\r\n", "",
       200, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer server(limits);
    const auto result =
        c.piece.empty()
            ? testsupport::flood(server.port(), c.start, "", c.start.size(), 30s)
            : testsupport::flood(server.port(), c.start, c.piece, std::size_t{256} << 20, 30s);
    const std::string statusLine = "HTTP/1.1 " + std::to_string(c.status) + " ";
    EXPECT_TRUE(result.answer.starts_with(statusLine)) << result.answer.substr(0, 200);
    if (c.status == 200) {
      EXPECT_TRUE(result.answer.ends_with("\r\n\r\n" + c.body)) << result.answer.size();
      continue;
    }
    EXPECT_NE(result.answer.find("Connection: close\r\n"), std::string::npos) << result.answer;
    EXPECT_TRUE(result.closed) << "sent " << result.sent;
    EXPECT_LT(result.tookToClose - result.tookToAnswer, 10s);
    // What the connection held for the framing never passed its bound,
    // however much the client sent.
    // (A body that doubles its buffer as it grows: up to twice its size,
    // and bodyOverhead - 1 per byte besides.)
    EXPECT_LE(server.listener().bodyBudgetPeak(), framingBound + (limits.bodyOverhead + 1) * limits.bodyBytes);
    std::printf("%s: %zu bytes sent, answered after %lld ms, budget peak %zu bytes\n", c.name, result.sent,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(result.tookToAnswer).count()),
                server.listener().bodyBudgetPeak());
  }
}

TEST(ChunkedFraming, FramingAloneStaysWithinTheReadBuffer) {
  // Without body bytes, the budget sees only what framing made the read
  // buffer hold: never more than its bound.
  Limits limits;
  limits.headerBytes = 16 << 10;
  for (const auto& [name, start, piece] : {
           std::tuple<const char*, std::string, std::string>{"chunk extension", kChunkedHead + "1;", "a=b;"},
           {"trailer", kChunkedHead + "0\r\nX: ", "b"},
       }) {
    SCOPED_TRACE(name);
    EchoServer server(limits);
    const auto result = testsupport::flood(server.port(), start, piece, std::size_t{64} << 20, 30s);
    EXPECT_TRUE(result.closed);
    EXPECT_LE(server.listener().bodyBudgetPeak(), limits.headerBytes - kFirstRead + 64);
  }
}

TEST(ChunkWait, TellsTheSizeLineFromTheTrailer) {
  const struct {
    std::string unparsed;
    ChunkWait want;
  } cases[] = {
      {"", ChunkWait::sizeLine},
      {"1f;name=val", ChunkWait::sizeLine},
      {"\r\n1f", ChunkWait::sizeLine},
      {"0", ChunkWait::sizeLine},
      {"0\r\n", ChunkWait::trailer},
      {"\r\n0\r\nX-A: 1\r\n", ChunkWait::trailer},
      {"000;last\r\nX-A", ChunkWait::trailer},
      {"10\r\n", ChunkWait::sizeLine},
      {";\r\n", ChunkWait::sizeLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unparsed);
    EXPECT_EQ(chunkWait(c.unparsed), c.want);
  }
}

}  // namespace
}  // namespace printagent::httpserver
