// A small HTTP(S) client for tests: one keep-alive connection to
// 127.0.0.1:port, every operation bounded by a time-out so a broken server
// fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "printagent/base/error.h"

namespace testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Headers headers;  // in the order received
  std::string body;
  bool keepAlive = false;

  // The first value of the header (name case-insensitive); "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct ClientOptions {
  // TLS when set: the server must chain to this CA file and name 127.0.0.1.
  std::string caFile;
  // OpenSSL protocol versions (TLS1_1_VERSION, ...); 0 keeps the default.
  // A maximum below TLS 1.2 also lowers the security level so the client
  // really offers the old version.
  int minTlsVersion = 0;
  int maxTlsVersion = 0;
  std::chrono::seconds timeout{30};  // per connect, handshake, request
  // The client's own address; another loopback address (127.0.0.2) stands
  // in for a device on the LAN. Empty: the system's choice (127.0.0.1).
  std::string sourceAddress;
};

class HttpClient {
 public:
  explicit HttpClient(int port, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Opens the connection (with the TLS handshake when TLS is on).
  printagent::base::Error connect();

  // One request on the open connection, connecting first when needed.
  // HEAD responses are read without a body.
  printagent::base::Result<HttpResponse> request(std::string_view method, std::string_view target,
                                                 const Headers& headers = {}, std::string_view body = {});

  // Succeeds once the server has closed the connection (no more data).
  printagent::base::Error waitClosed();

  // Closes the connection (TLS close_notify first); a later request reconnects.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP connection to 127.0.0.1:port from the given loopback address (to
// the IPv6 destination, else [::1]:port, from an IPv6 one, in a network
// namespace of the test's own), blocking, or -1 with errno set. For floods
// of connections that say nothing.
int connectFrom(const std::string& sourceAddress, int port, const std::string& destination = "");

// Sends bytes over plain TCP to 127.0.0.1:port and returns all the server
// sends until it closes the connection. With endAfterSend the client shuts
// its sending side down after the bytes; otherwise it stays silent.
printagent::base::Result<std::string> rawExchange(int port, std::string_view bytes, bool endAfterSend = false,
                                                  std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
