// What the transport asks of the application: the answer to each request,
// and the answer to a request it refuses. The transport knows nothing of
// routes, CORS or JSON.
#pragma once

#include "printagent/base/asio.h"

namespace printagent::httpserver {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The two ends of the connection a request came on.
struct Endpoints {
  tcp::endpoint local;
  tcp::endpoint peer;
};

class Handler {
 public:
  virtual ~Handler() = default;

  // The answer to one complete request. The handler borrows the request and
  // may take it apart (a job is decoded in place in its body); the transport
  // keeps it afterwards, and the memory left in the body serves later large
  // requests. Runs on the connection's own thread, so it may block; only this
  // connection waits. The answer is complete (Content-Length, keep-alive, no
  // body for HEAD) and written as it is.
  virtual Response serve(Request& req, const Endpoints& conn) const = 0;

  // The answer to a request refused before it was read whole: 400
  // (malformed), 413 (body over the size limit), 431 (headers over their
  // limit) or 503 (body budget exhausted). header holds what was parsed,
  // possibly nothing. The transport adds Retry-After to a 503 and closes
  // the connection after the answer.
  virtual Response refuse(http::status status, const Request& header) const = 0;
};

}  // namespace printagent::httpserver
