// The bounds that keep one client, or one device on the shop's Wi-Fi, from
// taking the agent away from everybody else. Tests shrink them.
#pragma once

#include <chrono>
#include <cstddef>

#include "printagent/base/error.h"

namespace printagent::httpserver {

using std::chrono::milliseconds;

struct Limits {
  // Request size. A raster job of several MB is about 4/3 larger as base64;
  // 32 MiB leaves room for the largest receipt images. Larger: 413, then close.
  std::size_t bodyBytes = 32 << 20;
  // Browsers send a few KiB of headers; larger: 431, then close. The same
  // bound holds for the trailer section of a chunked body (the last chunk's
  // line included), and for what a connection's read buffer may hold.
  std::size_t headerBytes = 64 << 10;
  // A chunk-size line of a chunked body, extensions included. Senders put
  // none or a short one there (curl and the HTTP libraries send none); a
  // longer line is refused with 400, then close.
  std::size_t chunkLineBytes = 4 << 10;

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
  // Receiving a request's header, from its first byte. A browser sends its
  // header in one packet; 30 s covers a tablet on a poor Wi-Fi many times
  // over, and a client that trickles header bytes to hold its slot loses it.
  milliseconds headerTotal{30'000};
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
  // More from one address are closed at once. An IPv6 peer counts by its
  // /64, as one device may take any number of addresses within it; devices
  // that reach the agent over IPv6 in the same /64 share this. Tablets use
  // the IPv4 addresses the setup page shows.
  int perAddress = 32;
  // When the LAN part is full (or all slots are), a newcomer makes room: the
  // address holding the most slots loses its oldest connection that has not
  // finished its request header (a slow client or a slowloris; a browser's
  // idle keep-alive connections are left alone). A LAN newcomer does so only
  // while that address holds more than the newcomer would; this PC always.
  // Only a connection in its header this long may go: a real client's
  // handshake and header take milliseconds, seconds on a poor Wi-Fi, while
  // a slow client holds on for the header limit. This PC's connections
  // count from their first request byte, not from the admission: under
  // load their handshakes may take longer than this, and a burst of them
  // (more than the cap) waits its turn as in the backlog, taking no slot
  // from each other; a silent one ends at the handshake limit.
  milliseconds headerGrace{5'000};

  // Memory for request bodies held at once across all connections. A body
  // is counted from its Content-Length when the header arrives, times
  // bodyOverhead; a chunked body as it arrives, its buffer and bodyOverhead
  // - 1 per byte. What a connection's read buffer holds beyond its first
  // 4 KiB (a large header, chunk framing) counts too; the first 4 KiB are
  // part of the connection and bounded by the connection cap. A request
  // that would pass the budget is answered 503 and closed; nothing else is
  // affected. 256 MiB holds two bodies of the largest size, or dozens of
  // usual raster jobs, and stays small beside a shop PC's memory.
  std::size_t bodyBudget = std::size_t{256} << 20;
  // The part of the budget only this PC (127.0.0.1, ::1) may use, so its own
  // POS page prints whatever LAN peers send, as loopbackReserve does for
  // connections. 64 MiB holds a 16 MiB body (a raster job of 12 MB) or
  // dozens of receipts at once.
  std::size_t bodyLoopbackReserve = std::size_t{64} << 20;
  // What one LAN peer (counted as perAddress counts) may hold of the budget:
  // one body of the largest size, so any tablet can still send it, while
  // the rest of the LAN part stays for the others.
  std::size_t bodyPeerShare = std::size_t{128} << 20;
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

  // A failed TLS handshake is logged, as that is how a device that does not
  // trust the local CA yet shows up; a flood of them must not fill the disk.
  // A LAN peer's first one is logged, then at most one per peer this often,
  // saying how many were left out. This PC's are all logged.
  milliseconds handshakeLogEvery{60'000};
  // The lines a request writes ("[print] ...", "[printers] ...") from one
  // LAN peer: at most requestLogPerPeer requests per requestLogEvery are
  // logged, and the next one logged after a gap is preceded by a line
  // counting those left out. A shop prints far fewer receipts a minute from
  // one device. This PC's are all logged, as its handshake lines are: its
  // own POS page prints from here, and the log's size cap bounds what a
  // flood from here can do to the disk.
  milliseconds requestLogEvery{60'000};
  int requestLogPerPeer = 60;

  // Whether the fields fit together: a set under which the agent would serve
  // nobody, or no LAN device (a zero limit, no slot or no body memory left
  // beside this PC's reserve), is refused with the first field at fault.
  // The listener checks it before it binds.
  base::Error check() const;
};

}  // namespace printagent::httpserver
