// Print latency through a running agent, each figure beside the floor's in
// the same run: minimal_tls_server in print mode, the least a TLS server
// must do for the same job. Latency runs from the request being sent to the
// printer seeing the job's last byte (the connection's end).
//
//   print_bench <agent port> <ca.pem> <floor port> [baseline port]
//     warm jobs (back to back on one connection), cold ones (each after
//     more than a second of quiet, when the agent has given its body memory
//     back, on a connection of its own) and a burst; the baseline: another
//     agent build, for the 1 KB job only
//   print_bench <agent port> <ca.pem> memory <agent pid>
//     one 8 MB job through a freshly started agent, with its memory figures
//   print_bench <agent port> <ca.pem> kept [jobs]
//     only the acknowledgement of kept jobs (the durable write)
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "tests/support/base64.h"
#include "tls_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// A printer on 127.0.0.1 that drains each connection and notes when it ended.
class DrainingPrinter {
 public:
  DrainingPrinter() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 128) != 0) {
      std::perror("printer listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DrainingPrinter() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // When the job last taken from nextJob ended.
  void noteEnd(Clock::time_point end) { lastEnd_ = end; }
  Clock::time_point lastJobEnd() const { return lastEnd_; }

  // Waits for the next finished job; returns when it ended and its size.
  std::pair<Clock::time_point, std::size_t> nextJob() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !done_.empty(); });
    auto job = done_.front();
    done_.erase(done_.begin());
    return job;
  }

 private:
  void run() {
    std::vector<char> buf(1 << 20);
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::size_t total = 0;
      for (;;) {
        const ssize_t n = read(c, buf.data(), buf.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
      const auto end = Clock::now();
      close(c);
      std::lock_guard lock(mu_);
      done_.emplace_back(end, total);
      cv_.notify_one();
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::size_t>> done_;
  Clock::time_point lastEnd_;
};

struct Figures {
  double jobsPerSecond;
  double p50ms;
  double p99ms;
  double maxMs;
  std::size_t samples;
};

// Nearest-rank percentiles: p99 is a sample that 99 % of them do not pass,
// not the largest, once there are 100 samples or more.
Figures summarise(std::vector<double> ms, double seconds) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(ms.size()) + 0.999);
    return ms[std::clamp<std::size_t>(rank, 1, ms.size()) - 1];
  };
  return {static_cast<double>(ms.size()) / seconds, at(0.50), at(0.99), ms.back(), ms.size()};
}

// A keep-alive HTTPS client that sends a request built once, so the
// figures hold the agent's work and the encryption any client must do, not
// the serialising of a test client.
class TlsClient {
 public:
  TlsClient(int port, const std::string& ca) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) != 1) fail("ca");
    fd_ = bench::connectLoopback(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    if (SSL_connect(ssl_) != 1) fail("handshake");
  }
  ~TlsClient() {
    SSL_free(ssl_);
    close(fd_);
    SSL_CTX_free(ctx_);
  }

  // Sends the whole request and reads the answer; its status code, and its
  // body in *body when asked.
  int exchange(const std::string& request, std::string* body = nullptr) {
    std::size_t off = 0;
    while (off < request.size()) {
      const int n = SSL_write(ssl_, request.data() + off, static_cast<int>(std::min<std::size_t>(request.size() - off, 1 << 20)));
      if (n <= 0) fail("write");
      off += static_cast<std::size_t>(n);
    }
    const bench::Answer answer = bench::readAnswer(ssl_);
    if (!answer.complete()) fail("read");
    if (body != nullptr) *body = answer.body();
    return answer.status();
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "client %s failed\n", what);
    std::exit(1);
  }
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// The whole POST request, header and body.
std::string postRequest(int agentPort, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agentPort) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string printRequest(int agentPort, const std::string& body) { return postRequest(agentPort, "/print", body); }

std::string printBody(const DrainingPrinter& printer, const std::string& job) {
  return "{\"conn_type\":\"lan\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(printer.port()) +
         ",\"data_base64\":\"" + testsupport::base64Encode(job) + "\"}";
}

void printOne(TlsClient& client, DrainingPrinter& printer, const std::string& request, std::size_t jobSize) {
  if (const int status = client.exchange(request); status != 200) {
    std::fprintf(stderr, "print failed: status %d\n", status);
    std::exit(1);
  }
  const auto [end, size] = printer.nextJob();
  printer.noteEnd(end);
  if (size != jobSize) {
    std::fprintf(stderr, "printer got %zu of %zu bytes\n", size, jobSize);
    std::exit(1);
  }
}

Figures throughAgent(int agentPort, const std::string& ca, DrainingPrinter& printer, const std::string& job, int jobs) {
  TlsClient client(agentPort, ca);
  // One job first, so the connection's handshake is not in the figures.
  const std::string request = printRequest(agentPort, printBody(printer, job));
  printOne(client, printer, request, job.size());
  std::vector<double> ms;
  const auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    const auto sent = Clock::now();
    printOne(client, printer, request, job.size());
    const auto end = printer.lastJobEnd();
    ms.push_back(std::chrono::duration<double, std::milli>(end - sent).count());
  }
  return summarise(ms, std::chrono::duration<double>(Clock::now() - start).count());
}

// Jobs each after a quiet spell longer than the agent keeps body memory
// warm, on a connection of its own (its handshake is not in the figure).
Figures coldThroughServer(int port, const std::string& ca, DrainingPrinter& printer, const std::string& job,
                          int jobs) {
  const std::string request = printRequest(port, printBody(printer, job));
  std::vector<double> ms;
  double busy = 0;
  for (int i = 0; i < jobs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    TlsClient client(port, ca);
    const auto sent = Clock::now();
    printOne(client, printer, request, job.size());
    ms.push_back(std::chrono::duration<double, std::milli>(printer.lastJobEnd() - sent).count());
    busy += ms.back() / 1000;
  }
  return summarise(ms, busy);
}

// A kept job's acknowledgement: a 1 KB job that asks to be kept, sent to a
// printer that refuses connections, is answered 202 once its file is
// durable (written, flushed, renamed, folder flushed). The figure is the
// first attempt's refused connect plus that write. Each job is cancelled
// at once, so the spool stays at one job and the retries never start.
Figures keptAcknowledgement(int agentPort, const std::string& ca, int jobs) {
  // Bound but not listening: connects are refused, and no one else takes the port.
  const int off = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(off, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(off, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("refusing printer");
    std::exit(1);
  }
  std::string job(1024, '\0');
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 31 + 7);
  const std::string request = printRequest(
      agentPort, "{\"conn_type\":\"lan\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(ntohs(addr.sin_port)) +
                     ",\"queue_seconds\":600,\"data_base64\":\"" + testsupport::base64Encode(job) + "\"}");
  TlsClient client(agentPort, ca);
  std::vector<double> ms;
  const auto start = Clock::now();
  for (int i = 0; i <= jobs; ++i) {  // the first one warms up and is not counted
    std::string answer;
    const auto sent = Clock::now();
    const int status = client.exchange(request, &answer);
    const auto acknowledged = Clock::now();
    const std::size_t at = answer.find("\"job_id\":\"");
    if (status != 202 || at == std::string::npos) {
      std::fprintf(stderr, "kept job: status %d: %s\n", status, answer.c_str());
      std::exit(1);
    }
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(acknowledged - sent).count());
    const std::string id = answer.substr(at + 10, answer.find('"', at + 10) - (at + 10));
    if (const int cancelled = client.exchange(postRequest(agentPort, "/jobs/cancel", "{\"job_id\":\"" + id + "\"}"));
        cancelled != 200) {
      std::fprintf(stderr, "cancel %s: status %d\n", id.c_str(), cancelled);
      std::exit(1);
    }
  }
  close(off);
  return summarise(ms, std::chrono::duration<double>(Clock::now() - start).count());
}

void printKept(const Figures& kept) {
  std::printf("\n| 1 KB job kept for its printer (queue_seconds; printer refusing) | p50 ms | p99 ms |\n|---|---|---|\n");
  std::printf("| request to the 202, the job's file durable | %.2f | %.2f |\n", kept.p50ms, kept.p99ms);
}

// A field of /proc/<pid>/status in KiB.
long statusKiB(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The memory figures of one 8 MB job through a freshly started agent, as
// table rows.
void memoryFigures(int agentPort, const std::string& ca, const std::string& pid) {
  DrainingPrinter printer;
  const std::string job(8u << 20, 'x');
  const std::string body = printBody(printer, job);
  const std::string request = printRequest(agentPort, body);
  TlsClient client(agentPort, ca);
  // The connection is open, and has served a request, before the figure.
  if (client.exchange("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") != 200) std::exit(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = statusKiB(pid, "VmRSS");
  printOne(client, printer, request, job.size());
  const long hwm = statusKiB(pid, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = statusKiB(pid, "VmRSS");  // the connection still open
  // Rows of run-bench's table: figure, agent, anchor, agent / anchor; the
  // anchor of the job's memory is the body itself.
  const double bodyKiB = static_cast<double>(body.size()) / 1024;
  std::printf("| resident memory with one idle connection, before the 8 MB job | %ld KiB | | |\n", before);
  std::printf("| peak resident memory (VmHWM) of the job over that; its request body | %ld KiB | %.0f KiB | %.2f x |\n",
              hwm - before, bodyKiB, static_cast<double>(hwm - before) / bodyKiB);
  std::printf("| resident memory 2 s after the answer over before, connection open; the body | %+ld KiB | %.0f KiB |"
              " %.2f x |\n", after - before, bodyKiB, static_cast<double>(after - before) / bodyKiB);
}

Figures direct(DrainingPrinter& printer, const std::string& job, int jobs) {
  std::vector<double> ms;
  const auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    const auto sent = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(printer.port()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
    std::size_t off = 0;
    while (off < job.size()) {
      const ssize_t n = write(fd, job.data() + off, job.size() - off);
      if (n <= 0) std::exit(1);
      off += static_cast<std::size_t>(n);
    }
    close(fd);
    const auto [end, size] = printer.nextJob();
    (void)size;
    ms.push_back(std::chrono::duration<double, std::milli>(end - sent).count());
  }
  return summarise(ms, std::chrono::duration<double>(Clock::now() - start).count());
}

// A burst of jobs sent at once, each on a connection of its own, to one
// printer: from the first request to the last job's end at the printer, and
// each job's latency.
struct Burst {
  double totalMs;
  Figures each;
};

Burst burstThroughAgent(int agentPort, const std::string& ca, DrainingPrinter& printer, const std::string& job, int jobs) {
  const std::string request = printRequest(agentPort, printBody(printer, job));
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (int i = 0; i < jobs; ++i) clients.push_back(std::make_unique<TlsClient>(agentPort, ca));  // handshakes first
  std::vector<std::thread> senders;
  const auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    senders.emplace_back([&, i] {
      if (clients[i]->exchange(request) != 200) {
        std::fprintf(stderr, "burst job failed\n");
        std::exit(1);
      }
    });
  }
  std::vector<double> ms;
  Clock::time_point last = start;
  for (int i = 0; i < jobs; ++i) {
    const auto [end, size] = printer.nextJob();
    if (size != job.size()) std::exit(1);
    last = std::max(last, end);
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  for (auto& t : senders) t.join();
  const double total = std::chrono::duration<double, std::milli>(last - start).count();
  return {total, summarise(ms, total / 1000)};
}

double burstDirect(DrainingPrinter& printer, const std::string& job, int jobs) {
  const auto start = Clock::now();
  direct(printer, job, jobs);  // returns once the printer has the last job
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string jobOf(std::size_t bytes) {
  std::string job(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) job[i] = static_cast<char>(i * 31 + 7);
  return job;
}

double ratio(double agent, double floor) { return agent / std::max(0.001, floor); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <agent port> <ca.pem> <floor port> [baseline port]\n", argv[0]);
    return 2;
  }
  const int agentPort = std::atoi(argv[1]);
  const std::string ca = argv[2];
  if (argc > 4 && std::string(argv[3]) == "memory") {
    memoryFigures(agentPort, ca, argv[4]);
    return 0;
  }
  if (argc > 3 && std::string(argv[3]) == "kept") {
    printKept(keptAcknowledgement(agentPort, ca, argc > 4 ? std::atoi(argv[4]) : 100));
    return 0;
  }
  DrainingPrinter printer;
  const int floorPort = std::atoi(argv[3]);
  const int baselinePort = argc > 4 ? std::atoi(argv[4]) : 0;

  struct Size {
    const char* label;
    std::size_t bytes;
    int jobs;  // at least 200, so the p99 is not the slowest job
  };
  std::printf("### Warm: jobs back to back on one keep-alive connection\n\n");
  std::printf("| job | jobs | agent p50 ms | agent p99 ms | floor p50 ms | floor p99 ms | agent / floor p50 |"
              " agent / floor p99 | direct TCP p50 ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Size& size : {Size{"1 KB", 1024, 400}, Size{"1 MB", 1u << 20, 200}, Size{"8 MB", 8u << 20, 200}}) {
    const std::string job = jobOf(size.bytes);
    const Figures agent = throughAgent(agentPort, ca, printer, job, size.jobs);
    const Figures floor = throughAgent(floorPort, ca, printer, job, size.jobs);
    const Figures tcp = direct(printer, job, size.jobs);
    std::printf("| %s | %zu | %.2f | %.2f | %.2f | %.2f | %.2f x | %.2f x | %.2f |\n", size.label, agent.samples,
                agent.p50ms, agent.p99ms, floor.p50ms, floor.p99ms, ratio(agent.p50ms, floor.p50ms),
                ratio(agent.p99ms, floor.p99ms), tcp.p50ms);
  }
  if (baselinePort > 0) {
    const std::string job = jobOf(1024);
    const Figures now = throughAgent(agentPort, ca, printer, job, 400);
    const Figures before = throughAgent(baselinePort, ca, printer, job, 400);
    std::printf("| 1 KB, this build / the baseline build | %zu | %.2f | %.2f | %.2f | %.2f | %.2f x | %.2f x | |\n",
                now.samples, now.p50ms, now.p99ms, before.p50ms, before.p99ms, ratio(now.p50ms, before.p50ms),
                ratio(now.p99ms, before.p99ms));
  }

  // Too few cold jobs for a p99 in a bench that stays short: the slowest
  // is shown as what it is.
  constexpr int kCold = 20;
  std::printf("\n### Cold: each job after 1.2 s of quiet, on a new connection\n\n");
  std::printf("| job | jobs | agent p50 ms | agent slowest ms | floor p50 ms | floor slowest ms | agent / floor p50 |"
              " agent / floor slowest |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Size& size : {Size{"1 KB", 1024, kCold}, Size{"8 MB", 8u << 20, kCold}}) {
    const std::string job = jobOf(size.bytes);
    const Figures agent = coldThroughServer(agentPort, ca, printer, job, size.jobs);
    const Figures floor = coldThroughServer(floorPort, ca, printer, job, size.jobs);
    std::printf("| %s | %zu | %.2f | %.2f | %.2f | %.2f | %.2f x | %.2f x |\n", size.label, agent.samples, agent.p50ms,
                agent.maxMs, floor.p50ms, floor.maxMs, ratio(agent.p50ms, floor.p50ms), ratio(agent.maxMs, floor.maxMs));
  }

  // A kitchen burst: 20 tickets at once to one printer, which the agent
  // writes one after another; its anchor is the printer taking the same 20
  // jobs straight (the floor serves one connection at a time, so it cannot
  // take a burst of connections).
  constexpr int kBurst = 20;
  const std::string oneKB = jobOf(1024);
  const Burst agent = burstThroughAgent(agentPort, ca, printer, oneKB, kBurst);
  const double tcpTotal = burstDirect(printer, oneKB, kBurst);
  std::printf("\n### 20 jobs of 1 KB sent at once to one printer\n\n");
  std::printf("| figure | agent | direct TCP, back to back | agent / TCP |\n|---|---|---|---|\n");
  std::printf("| first request to last job at the printer | %.2f ms | %.2f ms | %.2f x |\n", agent.totalMs, tcpTotal,
              ratio(agent.totalMs, tcpTotal));
  std::printf("| a job's latency, p50 of 20 | %.2f ms | | |\n", agent.each.p50ms);

  printKept(keptAcknowledgement(agentPort, ca, 100));
  return 0;
}
