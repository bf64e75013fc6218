#include "printagent/httpserver/admission.h"

#include <utility>

#include "printagent/httpserver/socket_platform.h"

namespace printagent::httpserver {

bool isThisPC(const net::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return isThisPC(net::ip::make_address_v4(net::ip::v4_mapped, v6));
    return v6.is_loopback();
  }
  return address.to_v4() == net::ip::address_v4::loopback();
}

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
    int& mine = perPeer_[peer];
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
      if (--perPeer_[peer] == 0) perPeer_.erase(peer);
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

bool BodyBudget::take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > free_) return false;
  free_ -= bytes;
  return true;
}

void BodyBudget::give(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  free_ += bytes;
}

bool BodyCharge::growTo(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_.take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

}  // namespace printagent::httpserver
