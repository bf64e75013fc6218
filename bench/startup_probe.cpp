// Start-up time of a server (the agent, or the minimal one as its floor):
// from exec to the first /health answer over TLS. Polls connect() on the
// port until it listens, then sends one request; no shell or curl between
// the figures and the server.
//
//   startup_probe <runs> <port> <ca.pem | none> <server> [server args...]
// "none" skips verifying the certificate (for a start that makes it).
// Prints the median and the fastest run in milliseconds, the runs, and the
// median processor time the server and its child processes used until
// killed after the answer (which a loaded machine does not inflate).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int connectOnce(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// One GET /health on the connected socket; true on a 200 answer.
bool health(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "127.0.0.1");
  SSL_set1_host(ssl, "127.0.0.1");
  bool ok = false;
  if (SSL_connect(ssl) == 1) {
    const char request[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, request, static_cast<int>(std::strlen(request)));
    char buf[512];
    const int n = SSL_read(ssl, buf, sizeof buf - 1);
    ok = n > 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
  }
  SSL_free(ssl);
  return ok;
}

struct Run {
  double ms = -1;   // spawn to answer; negative on failure
  double cpuMs = 0;  // the agent's user and system time
};

double millis(const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; }

Run oneStart(SSL_CTX* ctx, int port, char** agentArgv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, agentArgv[0], &actions, nullptr, agentArgv, environ) != 0) return {};
  posix_spawn_file_actions_destroy(&actions);
  Run run;
  while (Clock::now() - start < std::chrono::seconds(10)) {
    const int fd = connectOnce(port);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    const bool ok = health(ctx, fd);
    close(fd);
    if (ok) run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    break;
  }
  kill(pid, SIGKILL);
  // The agent's watchdog runs the agent as its child, which dies with it a
  // moment later and, as this probe is a subreaper, is reaped here: its CPU
  // time counts too, and the next start never finds its socket still open.
  rusage usage{};
  while (wait4(-1, nullptr, 0, &usage) > 0) run.cpuMs += millis(usage.ru_utime) + millis(usage.ru_stime);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <runs> <port> <ca.pem> <agent> [args...]\n", argv[0]);
    return 2;
  }
  // Orphaned descendants of the started server come to this process.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int runs = std::atoi(argv[1]);
  const int port = std::atoi(argv[2]);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const bool verify = std::strcmp(argv[3], "none") != 0;
  SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (verify && SSL_CTX_load_verify_locations(ctx, argv[3], nullptr) != 1) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  std::vector<double> ms;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    const Run run = oneStart(ctx, port, argv + 4);
    if (run.ms < 0) {
      std::fprintf(stderr, "the agent did not answer /health\n");
      return 1;
    }
    ms.push_back(run.ms);
    cpu.push_back(run.cpuMs);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  // Figures for bench/run-bench to set beside another server's: median ms,
  // fastest ms, runs, the started server's CPU time (median ms).
  std::printf("%.1f %.1f %d %.1f\n", ms[ms.size() / 2], ms.front(), runs, cpu[cpu.size() / 2]);
  SSL_CTX_free(ctx);
  return 0;
}
