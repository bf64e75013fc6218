// Requests built in memory for the handlers, as the transport would hand
// them over, and what to read of the answers.
#pragma once

#include <string>
#include <string_view>

#include "printagent/httpserver/handler.h"
#include "tests/support/cors.h"
#include "tests/support/https_client.h"

namespace testsupport {

// HTTP/1.1 with a Host header, the headers given (in order, repeats kept)
// and, when there is a body, its Content-Length.
inline printagent::httpserver::Request makeRequest(std::string_view method, std::string_view target,
                                                   const Headers& headers = {}, std::string body = "") {
  printagent::httpserver::Request r;
  r.method_string({method.data(), method.size()});
  r.target({target.data(), target.size()});
  r.version(11);
  r.set(printagent::http::field::host, "127.0.0.1:9110");
  for (const auto& [name, value] : headers) r.insert(name, value);
  if (!body.empty()) {
    r.body() = std::move(body);
    r.prepare_payload();
  }
  return r;
}

inline printagent::httpserver::Request makeRequest(printagent::http::verb method, std::string_view target,
                                                   const Headers& headers = {}, std::string body = "") {
  const auto name = printagent::http::to_string(method);
  return makeRequest(std::string_view(name.data(), name.size()), target, headers, std::move(body));
}

// The handler's answer to a request it borrows, as the transport lends it.
inline printagent::httpserver::Response serve(const printagent::httpserver::Handler& handler,
                                              printagent::httpserver::Request req,
                                              const printagent::httpserver::Endpoints& conn = {}) {
  return handler.serve(req, conn);
}

// What an answer in memory carries under name (case-insensitive), or
// kAbsent.
inline constexpr std::string_view kAbsent = "<absent>";
inline std::string header(const printagent::httpserver::Response& w, std::string_view name) {
  const auto it = w.find({name.data(), name.size()});
  return it == w.end() ? std::string(kAbsent) : std::string(it->value());
}

inline void expectCORS(const printagent::httpserver::Response& w, const std::string& allowHeaders = "Content-Type") {
  expectCORSHeaders([&](std::string_view name) { return header(w, name); }, allowHeaders);
}

}  // namespace testsupport
