// The CORS layer in front of every route, preflights included, with an
// optional list of the origins allowed to call the agent.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "printagent/httpserver/handler.h"

namespace printagent::app {

using httpserver::Request;
using httpserver::Response;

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

// Called with the Origin of each request refused for it.
using RefusedOriginFunc = std::function<void(std::string_view origin)>;

// Answers preflights itself and refuses an origin not on the list with 403
// "origin not allowed" before the route (and any printer) is reached. The
// refusal names the origin in Access-Control-Allow-Origin so the page can
// read why, and a refused origin's preflight passes for the same reason:
// otherwise the browser never sends the request that carries the answer.
HandlerFunc corsMiddleware(HandlerFunc next, std::vector<std::string> allowedOrigins = {},
                           RefusedOriginFunc onRefused = {});

// Logs "[cors] refused origin <origin> (allowed: <list>)" at most once a
// minute for each origin, so a page retrying in a loop leaves one line a
// minute, not one per request.
class RefusedOriginLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kInterval{1};
  // Origins remembered at once. Past it, origins not seen in the last
  // minute are forgotten, and a new one is not logged while the table is
  // still full: many distinct origins a minute cannot flood the log.
  static constexpr std::size_t kMaxOrigins = 256;

  explicit RefusedOriginLog(const std::vector<std::string>& allowedOrigins,
                            std::function<Clock::time_point()> now = Clock::now);

  void refused(std::string_view origin);

 private:
  const std::string allowed_;  // the list as logged
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> lastLogged_;  // by the origin's log field
};

}  // namespace printagent::app
