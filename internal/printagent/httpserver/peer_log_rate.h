// At most a few log lines of a kind per peer and interval, so a flood cannot
// grow the log without bound: a peer's first lines of an interval are
// written at once, later ones within it are counted, and the next line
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

  // perInterval lines per peer and interval. Remembers at most maxPeers
  // peers; beyond them, peers that are new share one allowance.
  explicit PeerLogRate(Clock::duration interval, std::size_t maxPeers = 1024, std::uint64_t perInterval = 1);

  struct Verdict {
    bool write = false;
    std::uint64_t leftOut = 0;  // this peer's lines left out before this one
  };
  // Whether a line for the peer (a peerKey) is written now.
  Verdict admit(const net::ip::address& peer, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point since;  // the start of its interval
    std::uint64_t written = 0;  // in this interval
    std::uint64_t leftOut = 0;
  };
  // Forgets peers quiet for longer than the interval.
  void forgetQuiet(Clock::time_point now);

  const Clock::duration interval_;
  const std::size_t maxPeers_;
  const std::uint64_t perInterval_;
  std::mutex mutex_;
  std::map<net::ip::address, Entry> peers_;
};

}  // namespace printagent::httpserver
