// The bounds that keep one client, or one device on the shop's Wi-Fi, from
// taking the agent away from everybody else. Tests shrink them.
#pragma once

#include <chrono>
#include <cstddef>

namespace printagent::httpserver {

using std::chrono::milliseconds;

struct Limits {
  // Request size. A raster job of several MB is about 4/3 larger as base64;
  // 32 MiB leaves room for the largest receipt images. Larger: 413, then close.
  std::size_t bodyBytes = 32 << 20;
  // Browsers send a few KiB of headers; larger: 431, then close.
  std::size_t headerBytes = 64 << 10;

  // A new connection must finish its TLS handshake and send the first byte of
  // its request within this. Real clients do both at once; 10 s covers a
  // tablet on a poor Wi-Fi, and a silent connection frees its slot quickly.
  milliseconds handshake{10'000};
  // How long a keep-alive connection may wait for its next request. As long
  // as the receive limit that came before it, so browsers that reuse their
  // connections see no change; the per-address cap bounds what idle
  // connections can hold.
  milliseconds idle{120'000};
  // Receiving a request that has started: it fails after this long without
  // a byte arriving, and after requestTotal in all. A tablet uploading a
  // 12 MB job at 256 KiB/s needs under a minute; a stalled one is dropped.
  milliseconds requestStall{30'000};
  milliseconds requestTotal{600'000};
  // Writing an answer: a peer that stops reading loses its connection after
  // this long without progress, or after answerTotal in all. Answers are a
  // few KiB; two minutes is far beyond any client that reads at all.
  milliseconds answerStall{30'000};
  milliseconds answerTotal{120'000};

  // Connections served at once; one thread each. Further connections wait in
  // the listen backlog for a free slot.
  int connections = 512;
  // Slots that only this PC (127.0.0.1, ::1) may take, so its own POS page
  // and the installer's health wait are served whatever LAN peers do. A
  // browser uses at most six connections per host; 64 serve several pages.
  int loopbackReserve = 64;
  // Connections one LAN address may hold. A tablet's browser uses at most six
  // per host; 32 leaves room for several apps. 16 devices can fill the cap.
  // More from one address are closed at once.
  int perAddress = 32;

  // Memory for request bodies held at once across all connections. A body
  // is counted from its Content-Length when the header arrives (chunked
  // bodies as they arrive), times bodyOverhead. A request that would pass
  // the budget is answered 503 and closed; nothing else is affected. 256 MiB
  // holds two bodies of the largest size, or dozens of usual raster jobs,
  // and stays small beside a shop PC's memory.
  std::size_t bodyBudget = std::size_t{256} << 20;
  // What one body byte may cost in memory until its answer is written: the
  // body itself, in which the job is decoded, and at worst a copy of a text
  // field whose bad bytes each grow into a three-byte U+FFFD.
  std::size_t bodyOverhead = 4;

  // The memory of large bodies stays mapped this long after their answers,
  // up to warmBodyBytes in all, so a burst of raster jobs is not slowed by
  // fresh pages; then it goes back to the system. Kept memory is not in use,
  // so it is outside the budget: the two together bound what bodies hold.
  milliseconds warmBodyFor{1'000};
  std::size_t warmBodyBytes = std::size_t{64} << 20;
};

}  // namespace printagent::httpserver
