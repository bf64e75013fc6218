// One accepted connection, served on the calling thread until it closes.
#pragma once

#include <memory>

#include "printagent/base/asio.h"
#include "printagent/httpserver/admission.h"
#include "printagent/httpserver/handler.h"
#include "printagent/httpserver/limits.h"
#include "printagent/httpserver/peer_log_rate.h"
#include "printagent/httpserver/warm_bodies.h"

namespace printagent::httpserver {

// What every connection of one listener shares.
struct ConnectionContext {
  const Handler& handler;
  const Limits& limits;
  BodyBudget& budget;
  WarmBodies& bodies;
  PeerLogRate& handshakeLog;
  PeerLogRate& requestLog;
};

// Serves HTTP (tls null) or HTTPS on the socket: keep-alive requests through
// the handler until the client, a limit or an error ends the connection.
// The slot is given back just before the socket closes. Logs failed TLS
// handshakes (a LAN peer's at a bounded rate), a handler that throws, and
// how many of a LAN peer's request lines were left out; a client that leaves
// or runs out of time is not logged. Never throws.
void serveConnection(const ConnectionContext& context, tcp::socket socket, Slot slot,
                     std::shared_ptr<ssl::context> tls);

}  // namespace printagent::httpserver
