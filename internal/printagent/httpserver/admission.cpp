#include "printagent/httpserver/admission.h"

#include <algorithm>
#include <utility>

#include "printagent/httpserver/socket_platform.h"

namespace printagent::httpserver {

Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), peer_(other.peer_), socket_(other.socket_) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    peer_ = other.peer_;
    socket_ = other.socket_;
  }
  return *this;
}

void Slot::release() {
  if (Admission* owner = std::exchange(owner_, nullptr)) owner->release(peer_, *socket_);
}

bool Admission::waitForRoom() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopped_ || total_ < limits_.connections; });
  return !stopped_;
}

Slot Admission::admit(const net::ip::address& peer, tcp::socket::native_handle_type socket) {
  std::lock_guard lock(mutex_);
  if (stopped_ || total_ >= limits_.connections) return {};
  const bool lan = !isThisPC(peer);
  if (lan) {
    if (lan_ >= limits_.connections - limits_.loopbackReserve) return {};
    int& mine = perPeer_[peerKey(peer)];
    if (mine >= limits_.perAddress) return {};
    ++mine;
    ++lan_;
  }
  ++total_;
  sockets_.emplace(peer, socket);
  return Slot(this, peer, socket);
}

void Admission::release(const net::ip::address& peer, tcp::socket::native_handle_type socket) {
  {
    std::lock_guard lock(mutex_);
    for (auto [it, end] = sockets_.equal_range(peer); it != end; ++it) {
      if (it->second == socket) {
        sockets_.erase(it);
        break;
      }
    }
    --total_;
    if (!isThisPC(peer)) {
      --lan_;
      const auto mine = perPeer_.find(peerKey(peer));
      if (--mine->second == 0) perPeer_.erase(mine);
    }
    // Under the lock: stop() may be waiting in waitEmpty and free us next.
    changed_.notify_all();
  }
}

void Admission::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Under the lock, so no socket is closed (and its number reused) meanwhile.
  for (const auto& [peer, socket] : sockets_) shutdownSocket(socket);
  changed_.notify_all();
}

void Admission::waitEmpty() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return total_ == 0; });
}

int Admission::active() const {
  std::lock_guard lock(mutex_);
  return total_;
}

BodyBudget::BodyBudget(const Limits& limits)
    : total_(limits.bodyBudget),
      lanMax_(limits.bodyBudget > limits.bodyLoopbackReserve ? limits.bodyBudget - limits.bodyLoopbackReserve : 0),
      peerShare_(limits.bodyPeerShare) {}

bool BodyBudget::take(const Peer& peer, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > total_ - used_) return false;
  if (!peer.thisPC) {
    const auto mine = perPeer_.find(peer.key);
    const std::size_t held = mine == perPeer_.end() ? 0 : mine->second;
    if (bytes > lanMax_ - lanUsed_ || bytes > peerShare_ - std::min(held, peerShare_)) return false;
    lanUsed_ += bytes;
    if (mine == perPeer_.end()) {
      perPeer_.emplace(peer.key, bytes);
    } else {
      mine->second += bytes;
    }
  }
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

std::size_t BodyBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void BodyBudget::give(const Peer& peer, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  if (peer.thisPC) return;
  lanUsed_ -= bytes;
  const auto mine = perPeer_.find(peer.key);
  if ((mine->second -= bytes) == 0) perPeer_.erase(mine);
}

bool BodyCharge::growTo(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_.take(peer_, bytes - held_)) return false;
  held_ = bytes;
  return true;
}

}  // namespace printagent::httpserver
