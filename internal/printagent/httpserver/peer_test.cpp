// How the per-peer limits count peers: the key, the connection slots and who
// makes room in them, the body budget's shape and the rate of a peer's log
// lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "printagent/httpserver/admission.h"
#include "printagent/httpserver/peer.h"
#include "printagent/httpserver/peer_log_rate.h"

namespace printagent::httpserver {
namespace {

using namespace std::chrono_literals;

net::ip::address ip(const std::string& text) { return net::ip::make_address(text); }

TEST(PeerKey, CountsIPv6ByItsSlash64AndMappedAddressesAsIPv4) {
  const struct {
    std::string address;
    std::string key;
    bool thisPC;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", false},
      {"127.0.0.2", "127.0.0.2", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:192.168.1.20", "192.168.1.20", false},
      {"::1", "::", true},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::", false},
      {"2001:db8:1:2::1", "2001:db8:1:2::", false},
      {"2001:db8:1:3::1", "2001:db8:1:3::", false},
      {"fe80::1:2:3:4", "fe80::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Peer peer = Peer::of(ip(c.address));
    EXPECT_EQ(peer.key, ip(c.key));
    EXPECT_EQ(peer.thisPC, c.thisPC);
  }
}

TEST(BodyBudget, KeepsAPartForThisPCAndCapsEachLANPeer) {
  Limits limits;
  limits.bodyBudget = 100;
  limits.bodyLoopbackReserve = 20;
  limits.bodyPeerShare = 30;
  const Peer pc = Peer::of(ip("127.0.0.1"));
  const Peer a = Peer::of(ip("192.168.1.20"));
  const Peer b = Peer::of(ip("192.168.1.21"));
  const Peer v6 = Peer::of(ip("2001:db8::1"));
  const Peer v6Sibling = Peer::of(ip("2001:db8::ffff:2"));

  BodyBudget budget(limits);
  const struct {
    const char* name;
    bool give;  // false: take
    const Peer* peer;
    std::size_t bytes;
    bool ok;
  } steps[] = {
      {"a LAN peer takes its share", false, &a, 30, true},
      {"and no more", false, &a, 1, false},
      {"an IPv6 peer takes some", false, &v6, 25, true},
      {"its other address in the same /64 counts with it", false, &v6Sibling, 6, false},
      {"the rest of the /64's share", false, &v6Sibling, 5, true},
      {"another peer takes what is left of the LAN part", false, &b, 20, true},
      {"the LAN part is full", false, &b, 1, false},
      {"this PC has its part", false, &pc, 20, true},
      {"and nothing beyond the total", false, &pc, 1, false},
      {"the first peer gives back", true, &a, 30, true},
      {"this PC may take from the LAN part too", false, &pc, 30, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.give) {
      budget.give(*s.peer, s.bytes);
    } else {
      EXPECT_EQ(budget.take(*s.peer, s.bytes), s.ok);
    }
  }
  EXPECT_EQ(budget.peak(), 100u);
}

TEST(PeerLogRate, FirstLineAtOnceThenOnePerIntervalWithTheCountLeftOut) {
  using Clock = PeerLogRate::Clock;
  PeerLogRate rate(60s, /*maxPeers=*/3);
  const Clock::time_point t0 = Clock::now();
  const struct {
    const char* name;
    std::string peer;
    Clock::duration at;
    bool write;
    std::uint64_t leftOut;
  } steps[] = {
      {"a peer's first line", "192.168.1.20", 0s, true, 0},
      {"its flood is left out", "192.168.1.20", 1s, false, 0},
      {"", "192.168.1.20", 59s, false, 0},
      {"another peer's first line", "192.168.1.21", 2s, true, 0},
      {"a minute on, one line with the count", "192.168.1.20", 60s, true, 2},
      {"then quiet again", "192.168.1.20", 61s, false, 0},
      {"a third peer", "192.168.1.22", 61s, true, 0},
      {"a fourth: over the peers remembered, quiet ones are forgotten", "192.168.1.23", 62s, true, 0},
      {"a fifth shares the newcomers' line", "192.168.1.24", 63s, true, 0},
      {"so the sixth waits", "192.168.1.25", 64s, false, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.name) + " " + s.peer);
    const auto verdict = rate.admit(ip(s.peer), t0 + s.at);
    EXPECT_EQ(verdict.write, s.write);
    EXPECT_EQ(verdict.leftOut, s.leftOut);
  }
}

TEST(PeerLogRate, SeveralLinesPerIntervalThenTheCountWithTheNextInterval) {
  using Clock = PeerLogRate::Clock;
  PeerLogRate rate(60s, /*maxPeers=*/8, /*perInterval=*/3);
  const Clock::time_point t0 = Clock::now();
  const struct {
    Clock::duration at;
    bool write;
    std::uint64_t leftOut;
  } steps[] = {
      {0s, true, 0}, {1s, true, 0}, {2s, true, 0},  // the interval's three
      {3s, false, 0}, {30s, false, 0}, {59s, false, 0},
      {60s, true, 3},                                // a new interval, with the count
      {61s, true, 0}, {62s, true, 0}, {63s, false, 0},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto verdict = rate.admit(ip("192.168.1.20"), t0 + steps[i].at);
    EXPECT_EQ(verdict.write, steps[i].write);
    EXPECT_EQ(verdict.leftOut, steps[i].leftOut);
  }
}

// Connections whose slot is taken see their socket shut down: the other end
// of a socket pair reads end of file.
class Held {
 public:
  Held() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_.data()), 0); }
  ~Held() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  int ours() const { return fds_[0]; }
  bool shutDown() const {
    char c;
    return ::recv(fds_[1], &c, 1, MSG_DONTWAIT) == 0;
  }
  Slot slot;

 private:
  std::array<int, 2> fds_{-1, -1};
};

TEST(Admission, AFullShareMakesRoomFromTheBusiestAddressesOldestConnectionStillInItsHeader) {
  Limits limits;
  limits.connections = 8;
  limits.loopbackReserve = 2;  // LAN peers share 6
  limits.perAddress = 4;
  limits.headerGrace = 0ms;  // see below for the grace
  Admission admission(limits);
  std::vector<std::unique_ptr<Held>> held;
  const auto admit = [&](const std::string& from) -> Held& {
    held.push_back(std::make_unique<Held>());
    held.back()->slot = admission.admit(ip(from), held.back()->ours());
    return *held.back();
  };
  // A: 4 slots, the oldest finished its header (a browser's idle connection).
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(admit("192.168.1.10").slot);
  held[0]->slot.headerDone();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(admit("192.168.1.11").slot);  // B: 2; the LAN share is full
  EXPECT_EQ(admission.active(), 6);

  // A tablet gets in: A's oldest connection still in its header goes.
  Held& tablet = admit("192.168.1.12");
  EXPECT_TRUE(tablet.slot);
  EXPECT_FALSE(held[0]->shutDown()) << "a finished header keeps its slot";
  EXPECT_TRUE(held[1]->shutDown());
  EXPECT_FALSE(held[2]->shutDown());
  EXPECT_EQ(admission.active(), 6);
  held[1]->slot.release();  // its thread ends: nothing more is given back
  EXPECT_EQ(admission.active(), 6);

  // B (2) cannot take from A (3): that would only move the slot around.
  EXPECT_FALSE(admit("192.168.1.11").slot);
  // A's own newcomer is refused, as before.
  EXPECT_FALSE(admit("192.168.1.10").slot);

  // This PC has its reserve; past the whole cap it takes a slot from the
  // busiest address too, and a new LAN device then from this PC, whose
  // headers have started arriving.
  Held& pc = admit("127.0.0.1");
  EXPECT_TRUE(pc.slot);
  EXPECT_TRUE(admit("127.0.0.1").slot);
  EXPECT_EQ(admission.active(), 8);
  EXPECT_TRUE(admit("127.0.0.1").slot);
  EXPECT_TRUE(held[2]->shutDown()) << "A held the most";
  EXPECT_EQ(admission.active(), 8);
  for (std::size_t i = held.size() - 3; i < held.size(); ++i) held[i]->slot.headerStarted();
  Held& another = admit("192.168.1.13");
  EXPECT_TRUE(another.slot);
  EXPECT_TRUE(pc.shutDown()) << "this PC held the most";
  EXPECT_EQ(admission.active(), 8);

  // Once nobody is in a header, a full LAN part refuses, and this PC waits
  // for a slot as it would in the backlog.
  for (auto& h : held) {
    if (h->slot) h->slot.headerDone();
  }
  EXPECT_FALSE(admit("192.168.1.14").slot);
  Held waiting;
  auto admitted = std::async(std::launch::async, [&] { return admission.admit(ip("127.0.0.1"), waiting.ours()); });
  EXPECT_EQ(admitted.wait_for(200ms), std::future_status::timeout);
  another.slot.release();
  waiting.slot = admitted.get();
  EXPECT_TRUE(waiting.slot);
  waiting.slot.release();
  held.clear();
  EXPECT_EQ(admission.active(), 0);
}

TEST(Admission, AConnectionJustAdmittedKeepsItsSlotForTheGrace) {
  Limits limits;
  limits.connections = 4;
  limits.loopbackReserve = 1;  // LAN peers share 3
  limits.perAddress = 3;
  limits.headerGrace = 300ms;
  Admission admission(limits);
  std::array<Held, 3> busy;
  for (Held& h : busy) ASSERT_TRUE(h.slot = admission.admit(ip("192.168.1.10"), h.ours()));
  Held early, tablet, pc, latePC;
  EXPECT_FALSE(early.slot = admission.admit(ip("192.168.1.11"), early.ours())) << "the busy ones are a moment old";
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(tablet.slot = admission.admit(ip("192.168.1.11"), tablet.ours()));
  EXPECT_TRUE(busy[0].shutDown());
  // This PC, finding every slot past its header or young, waits out the
  // grace instead of failing.
  ASSERT_TRUE(pc.slot = admission.admit(ip("127.0.0.1"), pc.ours()));
  for (Held& h : busy) h.slot.headerDone();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(latePC.slot = admission.admit(ip("127.0.0.1"), latePC.ours()));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);
  EXPECT_TRUE(pc.shutDown() || tablet.shutDown());
}

// A burst from this PC past the cap: its connections are slow to send their
// first header (handshakes under load), so with no grace at all they would
// all look stale. None loses its slot, to this PC or to a LAN newcomer; the
// newcomer waits as in the backlog. Once a header has started arriving and
// stalls, it is a trickle like any other and goes.
TEST(Admission, ThisPCsConnectionsKeepTheirSlotsUntilTheirHeaderStarts) {
  Limits limits;
  limits.connections = 3;
  limits.loopbackReserve = 1;
  limits.headerGrace = 0ms;
  for (const char* from : {"127.0.0.1", "::1", "192.168.1.10"}) {
    SCOPED_TRACE(from);
    Admission admission(limits);
    std::array<Held, 3> burst;
    for (Held& h : burst) ASSERT_TRUE(h.slot = admission.admit(ip("127.0.0.1"), h.ours()));
    // One has had its whole header already, as a real client sends it.
    burst[0].slot.headerStarted();
    burst[0].slot.headerDone();
    Held late;
    auto admitted = std::async(std::launch::async, [&] { return admission.admit(ip(from), late.ours()); });
    EXPECT_EQ(admitted.wait_for(300ms), std::future_status::timeout) << "took the slot of a connection not yet begun";
    // A header that starts and stalls is a trickle: it goes.
    burst[1].slot.headerStarted();
    late.slot = admitted.get();
    EXPECT_TRUE(late.slot);
    EXPECT_FALSE(burst[0].shutDown());
    EXPECT_TRUE(burst[1].shutDown());
    EXPECT_FALSE(burst[2].shutDown());
  }
}

}  // namespace
}  // namespace printagent::httpserver
