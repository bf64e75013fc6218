// At most one log line of a kind per peer and interval, so a flood from the
// LAN cannot grow the log without bound: a peer's first line is written at
// once, later ones within the interval are counted, and the next line
// written says how many were left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "printagent/base/asio.h"

namespace printagent::httpserver {

class PeerLogRate {
 public:
  using Clock = std::chrono::steady_clock;

  // Remembers at most maxPeers peers; beyond them, peers that are new share
  // one line per interval.
  PeerLogRate(Clock::duration interval, std::size_t maxPeers = 1024);

  struct Verdict {
    bool write = false;
    std::uint64_t leftOut = 0;  // this peer's lines left out before this one
  };
  // Whether a line for the peer (a peerKey) is written now.
  Verdict admit(const net::ip::address& peer, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point written;
    std::uint64_t leftOut = 0;
  };
  // Forgets peers quiet for longer than the interval.
  void forgetQuiet(Clock::time_point now);

  const Clock::duration interval_;
  const std::size_t maxPeers_;
  std::mutex mutex_;
  std::map<net::ip::address, Entry> peers_;
};

}  // namespace printagent::httpserver
