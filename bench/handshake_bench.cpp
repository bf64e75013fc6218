// New TLS connections per second against one server, each: connect, TLS
// handshake, GET /health with Connection: close, read the answer. Full
// handshakes, or every one resumed from a session of a first connection, so
// the two never mix in one figure. The server's CPU time per connection is
// read from /proc for the processes given and all their children (the
// agent's watchdog and the agent it runs; nginx's master and workers).
//
//   handshake_bench <port> <ca.pem> full|resumed <seconds> <clients> <server pid>...
//
// Prints one line: connections/s, p50 ms, p99 ms, server CPU ms per
// connection, connections resumed, connections, TLS version.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tls_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  bool ok = false;
  bool resumed = false;
  SSL_SESSION* session = nullptr;  // the session to resume from, when asked for
};

// One connection from connect to the server's close.
Connection oneConnection(SSL_CTX* ctx, int port, SSL_SESSION* resumeFrom, bool keepSession) {
  static const char kRequest[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  Connection out;
  const int fd = bench::connectLoopback(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, "127.0.0.1");
  if (resumeFrom) SSL_set_session(ssl, resumeFrom);
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, kRequest, sizeof kRequest - 1) > 0) {
    const bench::Answer answer = bench::readAnswer(ssl);
    out.ok = answer.complete() && answer.bytes.starts_with("HTTP/1.1 200");
    out.resumed = SSL_session_reused(ssl) == 1;
    // TLS 1.3 tickets arrive after the handshake, read with the answer.
    if (keepSession) out.session = SSL_get1_session(ssl);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  return out;
}

// The processes and, recursively, their children.
std::vector<std::string> withChildren(std::vector<std::string> pids) {
  for (std::size_t i = 0; i < pids.size(); ++i) {
    std::ifstream children("/proc/" + pids[i] + "/task/" + pids[i] + "/children");
    for (std::string child; children >> child;) pids.push_back(child);
  }
  return pids;
}

// utime + stime of the processes and their children, in milliseconds.
double cpuMs(const std::vector<std::string>& roots) {
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const std::string& pid : withChildren(roots)) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) {
        stime = std::atof(field.c_str());
        break;
      }
    }
    total += (utime + stime) * tick;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s <port> <ca.pem> full|resumed <seconds> <clients> <server pid>...\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const bool resumed = std::strcmp(argv[3], "resumed") == 0;
  const double seconds = std::atof(argv[4]);
  const int clients = std::atoi(argv[5]);
  const std::vector<std::string> pids(argv + 6, argv + argc);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, argv[2], nullptr) != 1) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  // Sessions are resumed only from the one given; none is cached otherwise.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  const Connection first = oneConnection(ctx, port, nullptr, /*keepSession=*/true);
  if (!first.ok || first.session == nullptr) {
    std::fprintf(stderr, "the first connection failed\n");
    return 1;
  }
  const char* version = SSL_SESSION_get_protocol_version(first.session) == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2";
  SSL_SESSION* from = resumed ? first.session : nullptr;

  // A short warm-up, then the measured run.
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<int> reused(static_cast<std::size_t>(clients), 0), failed(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (!stop) {
        const bool counted = measuring;
        const auto start = Clock::now();
        const Connection c = oneConnection(ctx, port, from, false);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!counted || stop) continue;
        if (!c.ok) ++failed[static_cast<std::size_t>(i)];
        reused[static_cast<std::size_t>(i)] += c.resumed;
        latencies[static_cast<std::size_t>(i)].push_back(ms);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpuBefore = cpuMs(pids);
  const auto begin = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& t : threads) t.join();
  const double cpuAfter = cpuMs(pids);

  std::vector<double> all;
  int resumedCount = 0, failures = 0;
  for (int i = 0; i < clients; ++i) {
    all.insert(all.end(), latencies[static_cast<std::size_t>(i)].begin(), latencies[static_cast<std::size_t>(i)].end());
    resumedCount += reused[static_cast<std::size_t>(i)];
    failures += failed[static_cast<std::size_t>(i)];
  }
  if (all.size() < 100 || failures > 0) {
    std::fprintf(stderr, "%zu connections, %d failed\n", all.size(), failures);
    return 1;
  }
  std::sort(all.begin(), all.end());
  // Nearest rank: the value at or below which the share of samples lies.
  const auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size()) + 0.999) - 1]; };
  std::printf("%.0f %.2f %.2f %.3f %d %zu %s\n", static_cast<double>(all.size()) / elapsed, at(0.50), at(0.99),
              (cpuAfter - cpuBefore) / static_cast<double>(all.size()), resumedCount, all.size(), version);
  SSL_SESSION_free(first.session);
  SSL_CTX_free(ctx);
  return 0;
}
