// The CORS layer in front of every route, preflights included.
#pragma once

#include <functional>

#include "printagent/server.h"

namespace printagent {

using HandlerFunc = std::function<void(Response& w, Request& r)>;

void applyCORS(Response& w, const Request& r);
HandlerFunc corsMiddleware(HandlerFunc next);

}  // namespace printagent
