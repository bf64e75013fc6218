// One accepted connection, served on the calling thread until it closes.
#pragma once

#include "printagent/base/asio.h"
#include "printagent/server.h"

namespace printagent {

// Serves HTTP (tls null) or HTTPS on the socket: keep-alive requests through
// Server::serve until the client or an error ends the connection. Reports
// nothing but failed TLS handshakes; never throws.
void serveConnection(const Server& server, tcp::socket socket, ssl::context* tls);

}  // namespace printagent
