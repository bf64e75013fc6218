// The CORS layer in front of every route, preflights included, with an
// optional list of the origins allowed to call the agent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "printagent/server.h"

namespace printagent {

using HandlerFunc = std::function<void(Response& w, Request& r)>;

// The comma-separated -allow-origin value: each origin trimmed, a trailing
// "/" dropped (a pasted page address), empty pieces left out.
std::vector<std::string> parseOriginList(std::string_view origins);

// True when the request may be served: the list is empty (any origin), the
// request has no Origin (curl, the installer), or its Origin is listed.
// Scheme and host compare without regard to ASCII case.
bool originAllowed(const Request& r, const std::vector<std::string>& allowedOrigins);

// Sets the CORS headers. With an empty list: "*" for any origin. With a
// list: the request's own Origin echoed with "Vary: Origin", and no
// Access-Control-Allow-Origin at all for an origin not on it.
void applyCORS(Response& w, const Request& r, const std::vector<std::string>& allowedOrigins = {});

// Answers preflights itself and refuses an origin not on the list with 403
// "origin not allowed" before the route (and any printer) is reached.
HandlerFunc corsMiddleware(HandlerFunc next, std::vector<std::string> allowedOrigins = {});

}  // namespace printagent
