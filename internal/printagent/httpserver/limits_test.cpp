// Sets of limits under which the agent would serve nobody are refused
// before the listener binds.
#include "printagent/httpserver/limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "printagent/httpserver/listener.h"

namespace printagent::httpserver {
namespace {

using namespace std::chrono_literals;

// Each refused case changes one field of the defaults and expects the same text twice: from
// check() itself, and from Listen() behind a prefix with the address. Whole messages are compared,
// so changing a default they print, such as connections (512) or bodyLoopbackReserve (67108864),
// means changing the expected strings too.
TEST(Limits, SetsThatServeNobodyAreRefusedNamingTheField) {
  const struct {
    const char* name;
    // Edits the defaults in place, so a case can set one field from another, as loopbackReserve =
    // connections does.
    std::function<void(Limits&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the defaults", [](Limits&) {}, ""},
      {"a shrunken set as tests use", [](Limits& l) {
         // These values sit on edges that still pass: 1 slot reserved of 2, headerBytes at exactly
         // 1024, two intervals at zero. bodyLoopbackReserve has to shrink along with bodyBudget,
         // since 4096 is far below its default of 64 MiB.
         l.connections = 2, l.loopbackReserve = 1, l.perAddress = 1, l.headerBytes = 1024, l.bodyBytes = 1;
         l.bodyBudget = 4096, l.bodyLoopbackReserve = 0, l.headerGrace = 0ms, l.warmBodyFor = 0ms;
       }, ""},
      {"no connection", [](Limits& l) { l.connections = 0; }, "limits: connections is 0, must be at least 1"},
      {"this PC's reserve takes every slot", [](Limits& l) { l.loopbackReserve = l.connections; },
       "limits: loopbackReserve is 512, must be from 0 to connections - 1 (511), or LAN devices get no slot"},
      {"a negative reserve", [](Limits& l) { l.loopbackReserve = -1; },
       "limits: loopbackReserve is -1, must be from 0 to connections - 1 (511), or LAN devices get no slot"},
      {"no connection per address", [](Limits& l) { l.perAddress = 0; },
       "limits: perAddress is 0, must be at least 1"},
      {"a zero stall limit", [](Limits& l) { l.requestStall = 0ms; },
       "limits: requestStall is 0ms, must be more than 0, or every connection ends at once"},
      {"a negative handshake limit", [](Limits& l) { l.handshake = -1ms; },
       "limits: handshake is -1ms, must be more than 0, or every connection ends at once"},
      {"a zero answer total", [](Limits& l) { l.answerTotal = 0ms; },
       "limits: answerTotal is 0ms, must be more than 0, or every connection ends at once"},
      {"a negative grace", [](Limits& l) { l.headerGrace = -5ms; }, "limits: headerGrace is -5ms, must not be negative"},
      {"a header smaller than a browser's", [](Limits& l) { l.headerBytes = 100; },
       "limits: headerBytes is 100, must be at least 1024"},
      {"no body", [](Limits& l) { l.bodyBytes = 0; }, "limits: bodyBytes is 0, must be at least 1"},
      {"bodies that cost nothing", [](Limits& l) { l.bodyOverhead = 0; },
       "limits: bodyOverhead is 0, must be at least 1"},
      {"this PC's body reserve takes the whole budget", [](Limits& l) { l.bodyBudget = l.bodyLoopbackReserve; },
       "limits: bodyLoopbackReserve is 67108864, must be less than bodyBudget (67108864), or LAN devices can send "
       "no body"},
      {"no body share per peer", [](Limits& l) { l.bodyPeerShare = 0; },
       "limits: bodyPeerShare is 0, must be at least 1"},
      {"no request line per peer", [](Limits& l) { l.requestLogPerPeer = 0; },
       "limits: requestLogPerPeer is 0, must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change carries over to the next.
    Limits limits;
    c.change(limits);
    EXPECT_EQ(limits.check().text(), c.error);
    // Accepted sets really bind here; port 0 picks a free port, so they cannot clash with one in
    // use.
    auto listener = Listener::Listen("127.0.0.1:0", limits);
    if (c.error.empty()) {
      EXPECT_TRUE(listener.ok()) << listener.error().text();
    } else {
      ASSERT_FALSE(listener.ok());
      // No step name such as "bind: " stands between prefix and message, which shows that the
      // limits were refused before any socket call failed.
      EXPECT_EQ(listener.error().text(), "listen tcp 127.0.0.1:0: " + c.error);
    }
  }
}

}  // namespace
}  // namespace printagent::httpserver
