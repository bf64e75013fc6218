/*
 * Keeps a small pool of string buffers so that take can hand out memory whose pages are already
 * mapped. Bodies enter at the back through giveBack and leave through take, through the byte cap,
 * or through one background thread once they are too old. The list, the stop flag and the start of
 * that thread are guarded by one mutex, while freeing and prefaulting happen outside it.
 */
#include "printagent/httpserver/warm_bodies.h"

#include <algorithm>

#include "printagent/httpserver/body_memory.h"

namespace printagent::httpserver {

namespace {

std::size_t totalBytes(const auto& kept) {
  // Counts capacity, not length, as that is the memory a string holds on to.
  std::size_t total = 0;
  for (const auto& k : kept) total += k.body.capacity();
  return total;
}

}  // namespace

WarmBodies::WarmBodies(std::chrono::milliseconds keepFor, std::size_t maxBytes)
    : keepFor_(keepFor), maxBytes_(maxBytes) {}

WarmBodies::~WarmBodies() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (releaser_.joinable()) releaser_.join();
}

std::string WarmBodies::take(std::size_t size) {
  std::string body;
  {
    std::lock_guard lock(mu_);
    // The smallest that fits, so a small job leaves the large ones warm.
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->body.capacity() >= size && (best == kept_.end() || it->body.capacity() < best->body.capacity())) best = it;
    }
    if (best != kept_.end()) {
      body = std::move(best->body);
      kept_.erase(best);
    }
  }
  // Also true without a kept body when an empty string already has the room, as for size 0.
  if (body.capacity() >= size) {
    body.clear();
    return body;
  }
  body.reserve(size);
  prefaultBody(body.data(), body.capacity());
  return body;
}

void WarmBodies::giveBack(std::string body) {
  // Without this early return, a body over the cap would push out every other one before being
  // dropped itself.
  if (body.capacity() > maxBytes_) return;
  std::vector<Kept> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    kept_.push_back({std::move(body), Clock::now()});
    while (totalBytes(kept_) > maxBytes_) {
      dropped.push_back(std::move(kept_.front()));
      kept_.erase(kept_.begin());
    }
    if (!releaser_.joinable()) releaser_ = std::thread([this] { releaseExpired(); });
  }
  changed_.notify_all();
}

std::size_t WarmBodies::keptBytes() const {
  std::lock_guard lock(mu_);
  return totalBytes(kept_);
}

void WarmBodies::releaseExpired() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (kept_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // All bodies share one keepFor_ and are appended in time order, so the front is due first.
    const Clock::time_point due = kept_.front().since + keepFor_;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    Kept expired = std::move(kept_.front());
    kept_.erase(kept_.begin());
    lock.unlock();
    expired.body = std::string();  // munmap without holding the lock
    // The list may have changed meanwhile, so the loop starts over from its front.
    lock.lock();
  }
}

}  // namespace printagent::httpserver
