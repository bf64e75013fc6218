#include "printagent/cors.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "printagent/base/strings.h"
#include "printagent/envelope.h"

namespace printagent {

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::optional<std::string_view> requestOrigin(const Request& r) {
  const auto origin = r.find(http::field::origin);  // the first value
  if (origin == r.end()) return std::nullopt;
  return std::string_view(origin->value().data(), origin->value().size());
}

}  // namespace

std::vector<std::string> parseOriginList(std::string_view origins) {
  std::vector<std::string> out;
  for (const std::string& piece : base::split(origins, ',')) {
    std::string_view origin = base::trimSpace(piece);
    if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    if (!origin.empty()) out.emplace_back(origin);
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
      w.set("Access-Control-Allow-Origin", std::string(*origin));
    } else {
      w.erase("Access-Control-Allow-Origin");
    }
  }
  w.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.set("Access-Control-Max-Age", "86400");
  // Lets public pages reach the agent on a private address.
  w.set("Access-Control-Allow-Private-Network", "true");
  // A page may read when to try again after a 503.
  w.set("Access-Control-Expose-Headers", "Retry-After");
  const auto requested = r.find("Access-Control-Request-Headers");  // the first value
  if (requested != r.end() && !requested->value().empty()) {
    w.set("Access-Control-Allow-Headers", requested->value());
  } else {
    w.set("Access-Control-Allow-Headers", "Content-Type");
  }
}

HandlerFunc corsMiddleware(HandlerFunc next, std::vector<std::string> allowedOrigins) {
  return [next = std::move(next), allowed = std::move(allowedOrigins)](Response& w, Request& r) {
    if (!originAllowed(r, allowed)) return writeErr(w, http::status::forbidden, "origin not allowed");
    applyCORS(w, r, allowed);
    // Every preflight is answered here, whatever the path.
    if (r.method_string() == "OPTIONS") {
      w.result(http::status::no_content);
      return;
    }
    next(w, r);
  };
}

}  // namespace printagent
