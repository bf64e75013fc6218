// Requests built in memory for the handlers, as the transport would hand
// them over.
#pragma once

#include <string>
#include <string_view>

#include "printagent/httpserver/handler.h"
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

}  // namespace testsupport
