// Load and fault tests: many clients, silent clients, huge bodies, printers
// that misbehave, garbage on the TLS port. The server runs in this process
// with shrunken limits, so its threads and descriptors can be counted.
// Loopback only; every loop is bounded in count and time.
#include <dirent.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "printagent/base/asio.h"
#include "printagent/tls/tls.h"
#include "tests/load/failures.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_printer.h"
#include "tests/support/https_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::eventually;
using testsupport::HttpClient;

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
int openDescriptors() { return countEntries("/proc/self/fd"); }
int threads() { return countEntries("/proc/self/task"); }

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// MARVEK_LOAD_DIVISOR=N runs 1/N of the clients and jobs: the sanitizer
// suites set it, to take the same paths in a fraction of the time.
int scaled(int count) {
  static const int divisor = [] {
    const char* text = std::getenv("MARVEK_LOAD_DIVISOR");
    const int n = text ? std::atoi(text) : 1;
    return n > 1 ? n : 1;
  }();
  return std::max(count / divisor, 1);
}

// One HTTPS server for the whole suite, with short limits so the silent-
// client test ends in seconds. Log lines go to a file we can read.
class LoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    log_ = new testsupport::LogCapture();
    auto paths = printagent::tls::EnsureLocalhostCert(dir_->path(), {}, false);
    ASSERT_TRUE(paths.ok()) << paths.error().text();
    ca_ = paths->caFile;
    printagent::httpserver::Limits limits;
    // Longer under sanitizers, where a TLS handshake among a thousand others
    // can take seconds.
    limits.handshake = limits.requestStall = 3s * testsupport::kSlowdown;
    auto server = testsupport::TestServer::start(
        {.BindHost = "127.0.0.1", .CertDir = dir_->path(), .Version = "1.0.0", .Platform = "linux/amd64",
         .Limits = limits},
        &*paths);
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = server->release();
    port_ = server_->port();
  }

  static void TearDownTestSuite() {
    delete server_;  // ends every connection and waits for them
    delete log_;
    delete dir_;
  }

  static int handshakeErrorLines() { return log_->count("http: TLS handshake error from"); }

  static bool healthOK() {
    HttpClient client(port_, {.caFile = ca_, .timeout = 10s});
    auto r = client.request("GET", "/health");
    return r.ok() && r->status == 200;
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::LogCapture* log_ = nullptr;
  static inline testsupport::TestServer* server_ = nullptr;
  static inline std::string ca_;
  static inline int port_ = 0;
};

TEST_F(LoadTest, ThousandKeepAliveConnectionsLeaveNothingBehind) {
  const int fdsBefore = openDescriptors();
  const int threadsBefore = threads();
  const int kClients = scaled(1000), kRequests = 20;
  std::atomic<int> ok{0};
  loadtest::Failures failed;
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      HttpClient client(port_, {.caFile = ca_, .timeout = 120s});
      if (const auto err = client.connect()) return failed.add(err.text());
      for (int r = 0; r < kRequests; ++r) {
        auto res = client.request("GET", "/health");
        if (!res.ok()) {
          failed.add("request " + std::to_string(r + 1) + ": " + res.error().text());
        } else if (res->status != 200 || !res->keepAlive) {
          failed.add("request " + std::to_string(r + 1) + ": status " + std::to_string(res->status) +
                     (res->keepAlive ? "" : ", connection: close"));
        } else {
          ++ok;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.count(), 0) << failed;
  EXPECT_EQ(ok.load(), kClients * kRequests);
  EXPECT_TRUE(eventually([&] { return threads() <= threadsBefore; })) << threads() << " vs " << threadsBefore;
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= fdsBefore; })) << openDescriptors() << " vs " << fdsBefore;
}

TEST_F(LoadTest, SilentHalfRequestsNeitherBlockOthersNorStay) {
  const int fdsBefore = openDescriptors();
  {
    const int kSilent = scaled(300);
    // Half a request over TLS, then nothing: each holds one server thread
    // until the request stall limit ends it.
    printagent::net::io_context ioc;
    printagent::ssl::context ctx(printagent::ssl::context::tls_client);
    ctx.load_verify_file(ca_);
    std::vector<std::unique_ptr<printagent::ssl::stream<printagent::tcp::socket>>> streams;
    for (int i = 0; i < kSilent; ++i) {
      auto s = std::make_unique<printagent::ssl::stream<printagent::tcp::socket>>(ioc, ctx);
      printagent::beast::error_code ec;
      s->next_layer().connect(testsupport::loopback(port_), ec);
      ASSERT_FALSE(ec) << ec.message();
      s->handshake(printagent::ssl::stream_base::client, ec);
      ASSERT_FALSE(ec) << ec.message();
      const std::string half = "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"conn";
      printagent::net::write(*s, printagent::net::buffer(half), ec);
      ASSERT_FALSE(ec) << ec.message();
      streams.push_back(std::move(s));
    }
    // Meanwhile /health keeps answering. The latency target is a benchmark
    // figure; here it only must not wait for the silent clients.
    std::chrono::milliseconds worst{0};
    for (int i = 0; i < 10; ++i) {
      const auto start = Clock::now();
      ASSERT_TRUE(healthOK());
      worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    }
    std::printf("worst /health latency with %d silent clients: %lld ms\n", kSilent,
                static_cast<long long>(worst.count()));
    EXPECT_LT(worst, 5s);
    // After the request stall limit the server has closed every one of them.
    for (auto& s : streams) {
      char byte;
      printagent::beast::error_code ec;
      s->next_layer().non_blocking(false);
      s->read_some(printagent::net::buffer(&byte, 1), ec);
      EXPECT_TRUE(ec) << "server kept a silent connection open";
    }
  }  // the client's io_context and sockets go here
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= fdsBefore; })) << openDescriptors() << " vs " << fdsBefore;
}

// A TLS connection to the server for hand-made requests.
struct RawTls {
  // maxVersion TLS 1.2 keeps the server quiet after the handshake (TLS 1.3
  // sends session tickets), so any byte that arrives is the answer.
  RawTls(const std::string& ca, int port, int maxVersion = 0)
      : ctx(makeContext(ca, maxVersion)), stream(ioc, ctx) {
    stream.next_layer().connect(testsupport::loopback(port));
    stream.handshake(printagent::ssl::stream_base::client);
  }
  static printagent::ssl::context makeContext(const std::string& ca, int maxVersion) {
    printagent::ssl::context ctx(printagent::ssl::context::tls_client);
    ctx.load_verify_file(ca);
    ctx.set_verify_mode(printagent::ssl::verify_peer);
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
    return ctx;
  }
  printagent::http::response<printagent::http::string_body> readResponse() {
    printagent::beast::flat_buffer buffer;
    printagent::http::response<printagent::http::string_body> res;
    printagent::beast::error_code ec;
    printagent::http::read(stream, buffer, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }
  printagent::net::io_context ioc;
  printagent::ssl::context ctx;
  printagent::ssl::stream<printagent::tcp::socket> stream;
};

TEST_F(LoadTest, GigabyteBodyIsRefusedWithoutBeingHeld) {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  const std::string tooLarge = "{\"code\":0,\"data\":{\"error\":\"request_too_large\"},\"message\":\"request body too large (limit 32 MiB)\"}\n";
  const long before = residentKiB();
  {
    // Announced: refused from the header alone.
    RawTls c(ca_, port_);
    const std::string head = "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(kGiB) + "\r\n\r\n";
    printagent::net::write(c.stream, printagent::net::buffer(head));
    const auto res = c.readResponse();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), tooLarge);
  }
  {
    // Streamed in chunks: refused once the limit is passed, without the
    // server holding the whole body.
    RawTls c(ca_, port_, TLS1_2_VERSION);
    const std::string head = "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    printagent::net::write(c.stream, printagent::net::buffer(head));
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'A') + "\r\n";
    printagent::beast::error_code ec;
    std::size_t sent = 0;
    while (sent < kGiB && !ec && c.stream.next_layer().available(ec) == 0) {
      printagent::net::write(c.stream, printagent::net::buffer(chunk), ec);
      sent += 1 << 20;
    }
    const auto res = c.readResponse();
    EXPECT_EQ(res.result_int(), 413) << "after " << (sent >> 20) << " MiB";
    EXPECT_EQ(res.body(), tooLarge);
  }
  const long growth = residentKiB() - before;
  std::printf("resident memory growth: %ld KiB\n", growth);
  // Freed blocks that AddressSanitizer holds back count as resident too, as
  // does ThreadSanitizer's shadow of the memory used.
  EXPECT_LT(growth, 64 * 1024 * testsupport::kResidentFactor + static_cast<long>(testsupport::kQuarantineBytes >> 10));
  EXPECT_TRUE(healthOK());
}

TEST_F(LoadTest, TenThousandJobsToMisbehavingPrinters) {
  auto recording = testsupport::FakePrinter::recording();
  auto resetting = testsupport::FakePrinter::resettingAfter(1024);
  auto oneAtATime = testsupport::FakePrinter::oneAtATime();
  testsupport::RefusingPort refusing;
  const int fdsBefore = openDescriptors();

  struct Kind {
    int port;
    std::size_t jobBytes;
    std::string answer;  // what the answer's body goes on with after the job's id
  };
  const std::string ok = "\",\"printed\":true},\"message\":\"OK\"}\n";
  const std::vector<Kind> kinds = {
      {recording->port(), 512, ok},
      {refusing.port(), 512, "\"},\"message\":\"connect 127.0.0.1:" + std::to_string(refusing.port()) + ": "},
      // Reset after the first KiB: the job fails, also when the kernel took
      // all of it before the reset came.
      {resetting->port(), 256 << 10, "\"},\"message\":\"write: the printer closed the connection before taking the whole job"},
      // Resets a second connection while it takes one: the agent's line
      // hands it one job at a time, so every job prints.
      {oneAtATime->port(), 512, ok},
  };
  const int kJobs = 4 * scaled(2500), kWorkers = 16;  // a multiple of the kinds
  std::atomic<int> next{0}, wrong{0}, resetFailed{0}, resetHandedOver{0};
  std::vector<std::string> bodies;
  for (const auto& k : kinds) {
    std::string data(k.jobBytes, '\x1b');
    // base64 of ESC bytes repeated: "Gxsb" per 3 bytes
    std::string b64;
    for (std::size_t i = 0; i + 3 <= data.size(); i += 3) b64 += "Gxsb";
    const std::size_t rest = data.size() % 3;
    if (rest == 1) b64 += "Gw==";
    if (rest == 2) b64 += "Gxs=";
    bodies.push_back("{\"conn_type\":\"lan\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(k.port) +
                     ",\"data_base64\":\"" + b64 + "\"}");
  }
  // What the answer says after its job id (16 characters): data.job_id is
  // the last key of data, so the rest is the outcome.
  const auto answerAfterId = [](const std::string& body) -> std::string {
    const std::string mark = "\"job_id\":\"";
    const std::size_t at = body.find(mark);
    if (at == std::string::npos || body.size() < at + mark.size() + 16) return body;
    return body.substr(at + mark.size() + 16);
  };
  std::vector<std::thread> workers;
  std::mutex firstWrongMu;
  std::string firstWrong;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      HttpClient client(port_, {.caFile = ca_, .timeout = 60s});
      for (int i; (i = next++) < kJobs;) {
        const auto& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
        auto res = client.request("POST", "/print", {{"Content-Type", "application/json"}},
                                  bodies[static_cast<std::size_t>(i) % kinds.size()]);
        const std::string answer = res.ok() ? answerAfterId(res->body) : std::string();
        if (res.ok() && kind.port == resetting->port()) ++(answer == ok ? resetHandedOver : resetFailed);
        const bool expected = res.ok() && answer.rfind(kind.answer, 0) == 0;
        if (!expected) {
          ++wrong;
          std::lock_guard lock(firstWrongMu);
          if (firstWrong.empty()) firstWrong = res.ok() ? res->body : res.error().text();
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  std::printf("reset mid-job: %d failed in the write, %d reported printed\n", resetFailed.load(),
              resetHandedOver.load());
  EXPECT_EQ(wrong.load(), 0) << "first wrong answer: " << firstWrong;
  EXPECT_EQ(resetHandedOver.load(), 0);
  // The agent answers once the printer closed its side after the job.
  const auto printed = static_cast<std::size_t>(kJobs / 4);
  EXPECT_EQ(recording->connectionCount(), printed);
  EXPECT_EQ(oneAtATime->connectionCount(), printed);
  EXPECT_EQ(oneAtATime->refusedCount(), 0u);
  EXPECT_EQ(oneAtATime->mostAtOnce(), 1u);
  // Once the printers go, the server's side must be back where it started.
  oneAtATime.reset();
  resetting.reset();
  recording.reset();
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= fdsBefore; })) << openDescriptors() << " vs " << fdsBefore;
}

TEST_F(LoadTest, GarbageOnTheTlsPortIsLoggedAndSurvived) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::mt19937 rng(7);
  std::string random(512, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  random[0] = '\x80';  // not a TLS record, not an HTTP method
  const Case cases[] = {
      {"random bytes", random},
      {"truncated ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + random.substr(0, 40)},
      {"record header only", std::string("\x16\x03\x01\x00\x05", 5)},
  };
  for (const auto& c : cases) {
    const int before = handshakeErrorLines();
    (void)testsupport::rawExchange(port_, c.bytes, true, 10s);
    EXPECT_TRUE(eventually([&] { return handshakeErrorLines() == before + 1; }, 10s)) << c.name;
    EXPECT_TRUE(healthOK()) << c.name;
  }
  for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    const int before = handshakeErrorLines();
    HttpClient old(port_, {.caFile = ca_, .minTlsVersion = version, .maxTlsVersion = version, .timeout = 10s});
    EXPECT_TRUE(old.connect()) << "TLS version " << version << " must be refused";
    EXPECT_TRUE(eventually([&] { return handshakeErrorLines() == before + 1; }, 10s)) << version;
    EXPECT_TRUE(healthOK());
  }
}

}  // namespace
