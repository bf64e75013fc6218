/*
 * Decides from a request's Origin header whether it may reach its route, and puts the CORS headers
 * on the answer. corsMiddleware wraps the next handler: it asks originAllowed first, hands a
 * refused request to refuseOrigin, and otherwise calls applyCORS before it answers a preflight or
 * runs that handler. The allow-list is fixed when the wrapper is built. RefusedOriginLog keeps the
 * state that changes between calls, a table of last log times, under its own mutex.
 */
#include "printagent/app/cors.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "printagent/base/log.h"
#include "printagent/base/log_field.h"
#include "printagent/base/strings.h"
#include "printagent/app/envelope.h"

namespace printagent::app {

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // The size test has to come first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::optional<std::string_view> requestOrigin(const Request& r) {
  const auto origin = r.find(http::field::origin);  // the first value
  if (origin == r.end()) return std::nullopt;
  // The view points into the request's own header storage and is valid only while that field stays
  // unchanged.
  return std::string_view(origin->value().data(), origin->value().size());
}

}  // namespace

std::vector<std::string> parseOriginList(std::string_view origins) {
  std::vector<std::string> out;
  for (std::string& origin : base::splitCommaList(origins)) {
    if (origin.back() == '/') origin.pop_back();
    if (!origin.empty()) out.push_back(std::move(origin));
  }
  return out;
}

bool originAllowed(const Request& r, const std::vector<std::string>& allowedOrigins) {
  if (allowedOrigins.empty()) return true;
  const auto origin = requestOrigin(r);
  if (!origin) return true;
  return std::any_of(allowedOrigins.begin(), allowedOrigins.end(),
                     [&](const std::string& allowed) { return equalFoldASCII(allowed, *origin); });
}

void applyCORS(Response& w, const Request& r, const std::vector<std::string>& allowedOrigins) {
  if (allowedOrigins.empty()) {
    w.set("Access-Control-Allow-Origin", "*");
  } else {
    const auto origin = requestOrigin(r);
    if (origin && !originAllowed(r, allowedOrigins)) return;  // a refused origin learns nothing
    // Caches must keep the answers for different origins apart.
    w.set(http::field::vary, "Origin");
    if (origin) {
      // Echoes the request's spelling, not the list's, because browsers compare this value exactly
      // while the list matches in either case.
      w.set("Access-Control-Allow-Origin", std::string(*origin));
    } else {
      w.erase("Access-Control-Allow-Origin");
    }
  }
  w.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  // In seconds: a browser may reuse a preflight's answer for up to a day.
  w.set("Access-Control-Max-Age", "86400");
  // Lets public pages reach the agent on a private address.
  w.set("Access-Control-Allow-Private-Network", "true");
  // A page may read when to try again after a 503.
  w.set("Access-Control-Expose-Headers", "Retry-After");
  const auto requested = r.find("Access-Control-Request-Headers");  // the first value
  if (requested != r.end() && !requested->value().empty()) {
    // Echoing the requested names lets a page send whatever headers it asked for; an empty request
    // header counts as none.
    w.set("Access-Control-Allow-Headers", requested->value());
  } else {
    w.set("Access-Control-Allow-Headers", "Content-Type");
  }
}

namespace {

// A refused origin: its preflight passes, as for any origin, and the request
// itself is answered 403 with the origin echoed, so the page can read the
// envelope instead of a bare "Failed to fetch".
void refuseOrigin(Response& w, const Request& r, std::string_view origin) {
  if (r.method_string() == "OPTIONS") {
    // Called without a list, so the preflight gets the same method and header permissions as any
    // other; the "*" it sets is then replaced by the origin.
    applyCORS(w, r);
    w.set("Access-Control-Allow-Origin", std::string(origin));
    w.set(http::field::vary, "Origin");
    w.result(http::status::no_content);
    return;
  }
  putError(w, http::status::forbidden, base::Error("origin not allowed", base::Code::origin_not_allowed));
  w.set("Access-Control-Allow-Origin", std::string(origin));
  w.set(http::field::vary, "Origin");
}

}  // namespace

HandlerFunc corsMiddleware(HandlerFunc next, std::vector<std::string> allowedOrigins, RefusedOriginFunc onRefused) {
  return [next = std::move(next), allowed = std::move(allowedOrigins), onRefused = std::move(onRefused)](
             Response& w, Request& r) {
    if (!originAllowed(r, allowed)) {
      const std::string_view origin = *requestOrigin(r);  // only a request with an Origin is refused
      // Preflights are not reported, so a refused call that sends one first is not counted twice.
      if (onRefused && r.method_string() != "OPTIONS") onRefused(origin);
      return refuseOrigin(w, r, origin);
    }
    // Set before the route runs, so its error answers carry the headers too.
    applyCORS(w, r, allowed);
    // Every preflight is answered here, whatever the path.
    if (r.method_string() == "OPTIONS") {
      w.result(http::status::no_content);
      return;
    }
    next(w, r);
  };
}

namespace {

std::string joinOrigins(const std::vector<std::string>& origins) {
  std::string out;
  for (const std::string& origin : origins) {
    if (!out.empty()) out += ", ";
    out += base::logField(origin);
  }
  return out;
}

}  // namespace

RefusedOriginLog::RefusedOriginLog(const std::vector<std::string>& allowedOrigins,
                                   std::function<Clock::time_point()> now)
    : allowed_(joinOrigins(allowedOrigins)), now_(std::move(now)) {}

void RefusedOriginLog::refused(std::string_view origin) {
  // The log form is also the key: a very long Origin is cut before it is stored, and origins that
  // look alike in the log share one entry.
  std::string field = base::logField(origin);
  {
    const std::lock_guard<std::mutex> lock(mu_);
    // Read under the lock, so a thread that waited for it does not store a time older than one
    // already in the table.
    const Clock::time_point now = now_();
    const auto seen = lastLogged_.find(field);
    if (seen != lastLogged_.end()) {
      // Returning without touching the stored time counts the minute from the last logged line,
      // not the last attempt. With a line at 0 s, a refusal at 59 s is silent and one at 60 s is
      // logged.
      if (now - seen->second < kInterval) return;
      seen->second = now;
    } else {
      if (lastLogged_.size() >= kMaxOrigins) {
        // Entries this old would be logged again anyway, so forgetting them loses nothing. The
        // sweep runs only when a new origin meets a full table.
        std::erase_if(lastLogged_, [&](const auto& entry) { return now - entry.second >= kInterval; });
        if (lastLogged_.size() >= kMaxOrigins) return;
      }
      lastLogged_.emplace(field, now);
    }
  }
  // Logged after the lock is released, so a slow write does not hold up other refusals.
  base::logf("[cors] refused origin %s (allowed: %s)", field.c_str(), allowed_.c_str());
}

}  // namespace printagent::app
