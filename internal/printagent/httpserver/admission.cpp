#include "printagent/httpserver/admission.h"

#include <algorithm>
#include <utility>

#include "printagent/httpserver/socket_platform.h"

namespace printagent::httpserver {

Slot::Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void Slot::release() {
  if (Admission* owner = std::exchange(owner_, nullptr)) owner->release(id_);
}

void Slot::headerStarted() {
  if (owner_) owner_->setInHeader(id_, true);
}

void Slot::headerDone() {
  if (owner_) owner_->setInHeader(id_, false);
}

bool Admission::awaitRoom() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopped_ || total_ < limits_.connections || inHeader_ > 0; });
  return !stopped_;
}

Slot Admission::admit(const net::ip::address& peer, tcp::socket::native_handle_type socket) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return {};
    const bool lan = !base::isThisPC(peer);
    const net::ip::address key = peerKey(peer);
    const auto found = held_.find(key);
    const int mine = found == held_.end() ? 0 : found->second.slots;
    if (lan) {
      if (mine >= limits_.perAddress) return {};
      // Made from the LAN part first: that frees a slot of the whole too.
      if (lan_ >= limits_.connections - limits_.loopbackReserve && !evictFor(/*lanOnly=*/true, /*fair=*/true, mine)) {
        return {};
      }
    }
    // This PC may take a slot from anybody, itself included: a local user's
    // trickling headers must not keep the PC's own page out.
    if (total_ < limits_.connections || evictFor(/*lanOnly=*/false, /*fair=*/lan, mine)) {
      ++total_;
      if (lan) ++lan_;
      Held& h = held_[key];
      ++h.slots;
      h.lan = lan;
      // A LAN connection's header phase counts from here, so a silent one
      // loses its slot. This PC's counts from its first request byte: a
      // burst of its own clients, slow to shake hands under load, must not
      // take each other's slots.
      if (lan) ++inHeader_;
      const std::uint64_t id = nextId_++;
      slots_.emplace(id, Entry{key, lan, socket, /*inHeader=*/lan, std::chrono::steady_clock::now()});
      return Slot(this, id);
    }
    // Every slot is taken by connections past their header, or in it for
    // a moment only: the newcomer waits for one, as it would have in the
    // backlog, and looks again as the moments pass.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

bool Admission::evictFor(bool lanOnly, bool fair, int mine) {
  // The oldest connection in its header of each address, oldest first.
  std::map<net::ip::address, Entry*> oldest;
  const auto now = std::chrono::steady_clock::now();
  for (auto& [id, entry] : slots_) {
    if (entry.evicted || !entry.inHeader || (lanOnly && !entry.lan)) continue;
    if (now - entry.headerSince < limits_.headerGrace) continue;
    oldest.emplace(entry.key, &entry);
  }
  Entry* victim = nullptr;
  int most = 0;
  for (const auto& [key, entry] : oldest) {
    const int slots = held_[key].slots;
    if (slots > most) {
      most = slots;
      victim = entry;
    }
  }
  if (!victim || (fair && most <= mine + 1)) return false;
  forget(*victim);
  victim->evicted = true;
  ++evicted_;
  // Under the lock, so the socket is not closed (and its number reused)
  // meanwhile; its thread sees its reads fail and gives the entry back.
  shutdownSocket(victim->socket);
  return true;
}

void Admission::forget(Entry& entry) {
  --total_;
  if (entry.inHeader) --inHeader_;
  if (entry.lan) --lan_;
  const auto h = held_.find(entry.key);
  if (--h->second.slots == 0) held_.erase(h);
}

void Admission::setInHeader(std::uint64_t id, bool inHeader) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end() || it->second.evicted || it->second.inHeader == inHeader) return;
  it->second.inHeader = inHeader;
  it->second.headerSince = std::chrono::steady_clock::now();
  inHeader_ += inHeader ? 1 : -1;
  if (inHeader) changed_.notify_all();
}

void Admission::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it->second.evicted) {
    --evicted_;
  } else {
    forget(it->second);
  }
  slots_.erase(it);
  // Under the lock: stop() may be waiting in waitEmpty and free us next.
  changed_.notify_all();
}

void Admission::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Under the lock, so no socket is closed (and its number reused) meanwhile.
  for (const auto& [id, entry] : slots_) shutdownSocket(entry.socket);
  changed_.notify_all();
}

void Admission::waitEmpty() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return total_ == 0 && evicted_ == 0; });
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
