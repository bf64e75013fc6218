#include "printagent/cors.h"

#include <utility>

namespace printagent {

void applyCORS(Response& w, const Request& r) {
  w.set("Access-Control-Allow-Origin", "*");
  w.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.set("Access-Control-Max-Age", "86400");
  // Lets public pages reach the agent on a private address.
  w.set("Access-Control-Allow-Private-Network", "true");
  const auto requested = r.find("Access-Control-Request-Headers");  // the first value
  if (requested != r.end() && !requested->value().empty()) {
    w.set("Access-Control-Allow-Headers", requested->value());
  } else {
    w.set("Access-Control-Allow-Headers", "Content-Type");
  }
}

HandlerFunc corsMiddleware(HandlerFunc next) {
  return [next = std::move(next)](Response& w, Request& r) {
    applyCORS(w, r);
    // Every preflight is answered here, whatever the path.
    if (r.method_string() == "OPTIONS") {
      w.result(http::status::no_content);
      return;
    }
    next(w, r);
  };
}

}  // namespace printagent
