// The floors the agent is measured against: the least a TLS server can do
// (start OpenSSL, load the certificate and key, listen, handshake, answer),
// linked as the agent is.
//
//   minimal_tls_server <port> <cert.pem> <key.pem>
//     serves /health's bytes to every connection until killed
//   minimal_tls_server <port> <cert.pem> <key.pem> print
//     serves /print on keep-alive connections, one at a time: reads the
//     request, decodes the job's base64, writes it to 127.0.0.1:<"port"> in
//     one blocking write, half-closes, waits for the printer's end of file,
//     answers; no JSON parser, no checks beyond what the bench sends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One request from the connection: header and Content-Length body. False
// when the client closed.
bool readRequest(SSL* ssl, std::string& buffer, std::string& body) {
  std::size_t headerEnd;
  char chunk[1 << 16];
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t at = buffer.find("Content-Length: ");
  const std::size_t length = at < headerEnd ? std::strtoul(buffer.c_str() + at + 16, nullptr, 10) : 0;
  const std::size_t total = headerEnd + 4 + length;
  buffer.reserve(total);
  while (buffer.size() < total) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  body.assign(buffer, headerEnd + 4, length);
  buffer.erase(0, total);
  return true;
}

// The job to the printer: connect, one write, half-close, read to its end.
bool printJob(const std::string& body) {
  const std::size_t portAt = body.find("\"port\":");
  const std::size_t dataAt = body.find("\"data_base64\":\"");
  if (portAt == std::string::npos || dataAt == std::string::npos) return false;
  const std::size_t start = dataAt + 15;
  const std::size_t end = body.find('"', start);
  std::string job((end - start) / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(job.data()),
                                      reinterpret_cast<const unsigned char*>(body.data() + start),
                                      static_cast<int>(end - start));
  if (decoded < 0) return false;
  std::size_t size = static_cast<std::size_t>(decoded);
  if (end - start >= 1 && body[end - 1] == '=') --size;
  if (end - start >= 2 && body[end - 2] == '=') --size;

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(body.c_str() + portAt + 7)));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (std::size_t off = 0; ok && off < size;) {
    const ssize_t n = send(fd, job.data() + off, size - off, MSG_NOSIGNAL);
    ok = n > 0;
    off += ok ? static_cast<std::size_t>(n) : 0;
  }
  shutdown(fd, SHUT_WR);
  char drop[512];
  while (ok && read(fd, drop, sizeof drop) > 0) {
  }
  close(fd);
  return ok;
}

void servePrint(SSL* ssl) {
  const std::string json =
      "{\"code\":1,\"data\":{\"confirmed\":true,\"job_id\":\"0000000000000000\",\"printed\":true},\"message\":\"OK\"}\n";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(json.size()) + "\r\n\r\n" + json;
  std::string buffer;
  std::string body;
  while (readRequest(ssl, buffer, body)) {
    if (!printJob(body)) return;
    if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "print") == 0)) {
    std::fprintf(stderr, "usage: %s <port> <cert.pem> <key.pem> [print]\n", argv[0]);
    return 2;
  }
  const bool print = argc == 5;
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot load the certificate or key\n");
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  const char answer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (print) {
        servePrint(ssl);
      } else {
        char request[4096];
        if (SSL_read(ssl, request, sizeof request) > 0) SSL_write(ssl, answer, static_cast<int>(std::strlen(answer)));
      }
    }
    SSL_free(ssl);
    close(fd);
  }
}
