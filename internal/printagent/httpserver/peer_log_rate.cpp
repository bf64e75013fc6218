#include "printagent/httpserver/peer_log_rate.h"

namespace printagent::httpserver {

PeerLogRate::PeerLogRate(Clock::duration interval, std::size_t maxPeers, std::uint64_t perInterval)
    : interval_(interval), maxPeers_(maxPeers), perInterval_(perInterval < 1 ? 1 : perInterval) {}

PeerLogRate::Verdict PeerLogRate::admit(const net::ip::address& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= maxPeers_) forgetQuiet(now);
    // Still full: the newcomers share the unspecified address.
    const net::ip::address key = peers_.size() < maxPeers_ ? peer : net::ip::address();
    it = peers_.find(key);
    if (it == peers_.end()) {
      peers_.emplace(key, Entry{now, 1, 0});
      return {true, 0};
    }
  }
  Entry& entry = it->second;
  if (now - entry.since < interval_) {
    if (entry.written < perInterval_) {
      ++entry.written;
      return {true, 0};
    }
    ++entry.leftOut;
    return {false, 0};
  }
  const Verdict verdict{true, entry.leftOut};
  entry = Entry{now, 1, 0};
  return verdict;
}

// A quiet peer's count of lines left out is lost with it; its next line
// is written at once, as the interval has passed anyway.
void PeerLogRate::forgetQuiet(Clock::time_point now) {
  std::erase_if(peers_, [&](const auto& entry) { return now - entry.second.since >= interval_; });
}

}  // namespace printagent::httpserver
