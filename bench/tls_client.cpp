/*
 * Opens a blocking loopback connection for the caller to run TLS over, then gathers one HTTP
 * answer from it, whose status and body are parsed out of the raw bytes.
 */
#include "tls_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// "HTTP/1.1 " is nine characters, so the code starts at offset 9; too few bytes give 0.
int Answer::status() const { return bytes.size() > 9 ? std::atoi(bytes.c_str() + 9) : 0; }

// The view points into bytes, so it must not outlive this Answer.
std::string_view Answer::body() const {
  if (!complete()) return {};
  return std::string_view(bytes).substr(headerEnd + 4, length);
}

Answer readAnswer(SSL* ssl) {
  Answer out;
  char buf[16384];
  while (!out.complete()) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    // Searches everything gathered so far, since the blank line may be split between two reads.
    if (out.headerEnd == std::string::npos && (out.headerEnd = out.bytes.find("\r\n\r\n")) != std::string::npos) {
      const std::size_t at = out.bytes.find("Content-Length: ");
      // A missing header gives npos, which is never below headerEnd, so the length is 0.
      out.length = at < out.headerEnd ? std::strtoul(out.bytes.c_str() + at + 16, nullptr, 10) : 0;
    }
  }
  return out;
}

}  // namespace bench
