// The loopback HTTPS client pieces the bench programs share: a connection
// to 127.0.0.1 and the reading of one answer by its Content-Length.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace bench {

// A TCP connection to 127.0.0.1:port with Nagle off; exits the program
// when the connect fails.
int connectLoopback(int port);

struct Answer {
  std::string bytes;
  std::size_t headerEnd = std::string::npos;  // where "\r\n\r\n" starts
  std::size_t length = 0;                     // Content-Length, 0 without one

  bool complete() const { return headerEnd != std::string::npos && bytes.size() >= headerEnd + 4 + length; }
  int status() const;  // of "HTTP/1.1 200 OK"
  std::string_view body() const;
};

// Reads one answer to its last body byte, so a server that closes without
// close_notify does not spoil the session for resumption. Stops early when
// the connection fails: complete() is then false.
Answer readAnswer(SSL* ssl);

}  // namespace bench
