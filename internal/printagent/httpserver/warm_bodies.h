// Memory of large request bodies, kept mapped for a moment after their
// answers. A tablet prints raster jobs in bursts, often over more than one
// connection; fresh memory costs a page fault per page (in a virtual
// machine an exit each, about 1.3 ms per MB here), warm memory nothing.
// After `keepFor` without use the memory goes back to the system, so an
// agent between jobs stays small.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace printagent::httpserver {

class WarmBodies {
 public:
  WarmBodies(std::chrono::milliseconds keepFor, std::size_t maxBytes);
  ~WarmBodies();
  WarmBodies(const WarmBodies&) = delete;
  WarmBodies& operator=(const WarmBodies&) = delete;

  // An empty string with room for `size` bytes, its pages in memory: a kept
  // one that fits, else a new one.
  std::string take(std::size_t size);
  // Keeps the body's memory for a later take, for keepFor at most. The
  // oldest kept bodies go first when more than maxBytes would be kept.
  void giveBack(std::string body);
  // The memory kept now, in bytes.
  std::size_t keptBytes() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::string body;
    Clock::time_point since;
  };

  void releaseExpired();

  const std::chrono::milliseconds keepFor_;
  const std::size_t maxBytes_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Kept> kept_;  // oldest first
  bool stopping_ = false;
  std::thread releaser_;  // started with the first body kept
};

}  // namespace printagent::httpserver
