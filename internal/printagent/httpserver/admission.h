// Who may hold a connection slot, and how much request body the agent holds
// in memory at once. Shared by the accept loop and every connection thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // A request's header has started arriving (a LAN peer's first one counts
  // from the admission) or is complete. Until it is, the connection may lose
  // its slot to a newcomer.
  void headerStarted();
  void headerDone();

 private:
  friend class Admission;
  Slot(Admission* owner, std::uint64_t id) : owner_(owner), id_(id) {}

  Admission* owner_ = nullptr;
  std::uint64_t id_ = 0;
};

// The connection slots: at most `connections` in all, of which LAN peers
// may take all but `loopbackReserve`, and one LAN peer (peerKey)
// `perAddress`. When a share is full, a newcomer may take the slot of a
// connection that has not finished its request header (see Limits); this
// PC's connections only once that header has started arriving.
class Admission {
 public:
  explicit Admission(const Limits& limits) : limits_(limits) {}

  // Blocks until a slot is free for somebody, or can be made free, or
  // stop() was called (false).
  bool awaitRoom();
  // A slot for this peer, or an empty Slot when its share (the LAN part,
  // its address's) is taken. When all slots are taken and none can be
  // made free, it waits for one (or stop()). The socket is remembered so
  // stop() can end the connection, and a newcomer its header phase.
  Slot admit(const net::ip::address& peer, tcp::socket::native_handle_type socket);

  // Ends every admitted connection (their reads and writes fail at once),
  // admits nobody after it and wakes awaitRoom.
  void stop();
  // Blocks until every slot has been given back, those taken away included.
  void waitEmpty();
  int active() const;

 private:
  friend class Slot;
  struct Entry {
    net::ip::address key;  // peerKey
    bool lan = false;
    tcp::socket::native_handle_type socket;
    bool inHeader = true;
    std::chrono::steady_clock::time_point headerSince;
    bool evicted = false;  // its slot went to a newcomer; its thread is ending
  };
  struct Held {
    int slots = 0;
    bool lan = false;
  };
  void release(std::uint64_t id);
  void setInHeader(std::uint64_t id, bool inHeader);
  // Takes the slot of the oldest connection in its header for headerGrace
  // or longer of the address holding the most slots (LAN addresses only, with lanOnly);
  // with fair, only when that address holds more than `mine` + 1. True
  // when a slot was freed.
  bool evictFor(bool lanOnly, bool fair, int mine);
  void forget(Entry& entry);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int total_ = 0;
  int lan_ = 0;
  int inHeader_ = 0;
  int evicted_ = 0;
  std::map<net::ip::address, Held> held_;  // by peerKey, this PC too
  std::map<std::uint64_t, Entry> slots_;   // by admission: oldest first
  std::uint64_t nextId_ = 1;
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
