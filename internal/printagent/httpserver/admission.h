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

namespace printagent::httpserver {

// This PC itself: 127.0.0.1 and ::1 (also as ::ffff:127.0.0.1). Every other
// address, 127.0.0.2 included, is a LAN peer.
bool isThisPC(const net::ip::address& address);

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
// may take all but `loopbackReserve`, and one LAN address `perAddress`.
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
  std::map<net::ip::address, int> perPeer_;
  std::multimap<net::ip::address, tcp::socket::native_handle_type> sockets_;
  bool stopped_ = false;
};

// The memory budget for request bodies, in bytes of memory.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : free_(bytes) {}
  bool take(std::size_t bytes);
  void give(std::size_t bytes);

 private:
  std::mutex mutex_;
  std::size_t free_;
};

// The budget one request holds; given back when it goes.
class BodyCharge {
 public:
  explicit BodyCharge(BodyBudget& budget) : budget_(budget) {}
  ~BodyCharge() {
    if (held_ > 0) budget_.give(held_);
  }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Grows the charge to `bytes` in all; false (and unchanged) when the
  // budget cannot hold it.
  bool growTo(std::size_t bytes);

 private:
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

}  // namespace printagent::httpserver
