/*
 * Checks a set of limits field by field and returns at the first one that fails, so the order of
 * the tests decides which error a set with several faults gets. Single fields are tested against a
 * floor, the two reserves against the total they are part of, and the durations through two
 * tables, one that demands more than zero and one that also accepts zero. An empty Error means the
 * set fits together.
 */
#include "printagent/httpserver/limits.h"

namespace printagent::httpserver {

namespace {

long long ms(milliseconds d) { return static_cast<long long>(d.count()); }

}  // namespace

base::Error Limits::check() const {
  // Below a browser's own header (several hundred bytes) nothing is served.
  constexpr std::size_t kLeastHeader = 1024;

  if (connections < 1) return base::errorf("limits: connections is %d, must be at least 1", connections);
  // The reserve must stay below the total so that a slot is left over: of 512 connections, 511 may
  // be reserved, 512 may not.
  if (loopbackReserve < 0 || loopbackReserve >= connections) {
    return base::errorf("limits: loopbackReserve is %d, must be from 0 to connections - 1 (%d), or LAN devices get no slot",
                        loopbackReserve, connections - 1);
  }
  if (perAddress < 1) return base::errorf("limits: perAddress is %d, must be at least 1", perAddress);

  const struct {
    const char* name;
    milliseconds value;
  } timeLimits[] = {{"handshake", handshake},       {"idle", idle},
                    {"requestStall", requestStall}, {"requestTotal", requestTotal},
                    {"headerTotal", headerTotal},   {"answerStall", answerStall},
                    {"answerTotal", answerTotal}};
  for (const auto& limit : timeLimits) {
    if (limit.value <= milliseconds::zero()) {
      return base::errorf("limits: %s is %lldms, must be more than 0, or every connection ends at once", limit.name,
                          ms(limit.value));
    }
  }
  // Zero is usable for these: with requestLogEvery at 0, PeerLogRate finds each interval already
  // over and writes every line.
  const struct {
    const char* name;
    milliseconds value;
  } intervals[] = {{"headerGrace", headerGrace},
                   {"warmBodyFor", warmBodyFor},
                   {"handshakeLogEvery", handshakeLogEvery},
                   {"requestLogEvery", requestLogEvery}};
  for (const auto& interval : intervals) {
    if (interval.value < milliseconds::zero()) {
      return base::errorf("limits: %s is %lldms, must not be negative", interval.name, ms(interval.value));
    }
  }

  if (headerBytes < kLeastHeader) {
    return base::errorf("limits: headerBytes is %zu, must be at least %zu", headerBytes, kLeastHeader);
  }
  if (chunkLineBytes < 3) return base::errorf("limits: chunkLineBytes is %zu, must be at least 3", chunkLineBytes);
  if (bodyBytes < 1) return base::errorf("limits: bodyBytes is 0, must be at least 1");
  if (bodyOverhead < 1) return base::errorf("limits: bodyOverhead is 0, must be at least 1");
  // Both are unsigned, so no negative case is tested; equality is refused too, as it leaves LAN
  // devices 0 bytes.
  if (bodyLoopbackReserve >= bodyBudget) {
    return base::errorf("limits: bodyLoopbackReserve is %zu, must be less than bodyBudget (%zu), or LAN devices "
                        "can send no body",
                        bodyLoopbackReserve, bodyBudget);
  }
  if (bodyPeerShare < 1) return base::errorf("limits: bodyPeerShare is 0, must be at least 1");
  if (requestLogPerPeer < 1) {
    return base::errorf("limits: requestLogPerPeer is %d, must be at least 1", requestLogPerPeer);
  }
  return {};
}

}  // namespace printagent::httpserver
