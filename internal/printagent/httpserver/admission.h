// Who may hold a connection slot, and how much request body the agent holds
// in memory at once. Shared by the accept loop and every connection thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "printagent/base/asio.h"
#include "printagent/httpserver/limits.h"
#include "printagent/httpserver/peer.h"

namespace printagent::httpserver {

class Admission;

// One admitted connection; gives its slot back when released or destroyed.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  ~Slot() { release(); }

  explicit operator bool() const { return owner_ != nullptr; }
  void release();

 private:
  friend class Admission;
  Slot(Admission* owner, net::ip::address peer, tcp::socket::native_handle_type socket)
      : owner_(owner), peer_(std::move(peer)), socket_(socket) {}

  Admission* owner_ = nullptr;
  net::ip::address peer_;
  std::optional<tcp::socket::native_handle_type> socket_;  // a class, not a number, on Windows
};

// The connection slots: at most `connections` in all, of which LAN peers
// may take all but `loopbackReserve`, and one LAN peer (peerKey)
// `perAddress`.
class Admission {
 public:
  explicit Admission(const Limits& limits) : limits_(limits) {}

  // Blocks until a slot is free for somebody, or stop() was called (false).
  bool waitForRoom();
  // A slot for this peer, or an empty Slot when its share is taken. The
  // socket is remembered so stop() can end the connection.
  Slot admit(const net::ip::address& peer, tcp::socket::native_handle_type socket);

  // Ends every admitted connection (their reads and writes fail at once),
  // admits nobody after it and wakes waitForRoom.
  void stop();
  // Blocks until every slot has been given back.
  void waitEmpty();
  int active() const;

 private:
  friend class Slot;
  void release(const net::ip::address& peer, tcp::socket::native_handle_type socket);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int total_ = 0;
  int lan_ = 0;
  std::map<net::ip::address, int> perPeer_;  // by peerKey
  std::multimap<net::ip::address, tcp::socket::native_handle_type> sockets_;
  bool stopped_ = false;
};

// The memory budget for request bodies and what connections buffer, in
// bytes of memory, shaped as the connection slots are: LAN peers may take
// all but `bodyLoopbackReserve`, and one LAN peer `bodyPeerShare` at most.
class BodyBudget {
 public:
  explicit BodyBudget(const Limits& limits);
  bool take(const Peer& peer, std::size_t bytes);
  void give(const Peer& peer, std::size_t bytes);
  // The most it held at once so far.
  std::size_t peak() const;

 private:
  const std::size_t total_;
  const std::size_t lanMax_;
  const std::size_t peerShare_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::size_t lanUsed_ = 0;
  std::map<net::ip::address, std::size_t> perPeer_;  // LAN peers that hold some
};

// The budget one request holds; given back when it goes.
class BodyCharge {
 public:
  BodyCharge(BodyBudget& budget, Peer peer) : budget_(budget), peer_(std::move(peer)) {}
  ~BodyCharge() {
    if (held_ > 0) budget_.give(peer_, held_);
  }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Grows the charge to `bytes` in all; false (and unchanged) when the
  // budget cannot hold it.
  bool growTo(std::size_t bytes);

 private:
  BodyBudget& budget_;
  const Peer peer_;
  std::size_t held_ = 0;
};

}  // namespace printagent::httpserver
