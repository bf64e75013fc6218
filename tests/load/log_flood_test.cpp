// A disk the log cannot fill: a minute of failing jobs with long fields, from
// LAN stand-ins (127.0.0.2..) and from this PC, against a real agent whose
// log cap is set small, so the minute renames it many times.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "printagent/base/files.h"
#include "tests/load/failures.h"
#include "tests/support/agent_process.h"
#include "tests/support/base64.h"
#include "tests/support/fake_printer.h"
#include "tests/support/https_client.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// MARVEK_LOAD_DIVISOR=N runs 1/N of the minute: the sanitizer suites set it.
int divisor() {
  const char* text = std::getenv("MARVEK_LOAD_DIVISOR");
  const int n = text ? std::atoi(text) : 1;
  return n > 0 ? n : 1;
}

std::uint64_t fileSize(const std::string& path) {
  auto text = printagent::base::readFile(path);
  return text.ok() ? text->size() : 0;
}

TEST(LogFlood, AMinuteOfFailingJobsLeavesTheLogWithinItsCap) {
  constexpr std::uint64_t kCap = 256 << 10;
  testsupport::AgentHome home;
  home.setEnv("MARVEK_AGENT_LOG_MAX_BYTES", std::to_string(kCap));
  const int port = testsupport::freePort();
  const std::string caFile = home.root() + "/tls/ca.pem";
  testsupport::AgentProcess agent(home, {"-port", std::to_string(port), "-bind", "0.0.0.0", "-tls-dir",
                                         home.root() + "/tls"});
  ASSERT_TRUE(agent.waitHealthy(port, caFile)) << agent.describe();

  testsupport::RefusingPort closed;
  const std::string body =
      nlohmann::json({{"conn_type", "lan"},
                      {"address", "127.0.0.1"},
                      {"port", closed.port()},
                      {"printer_name", std::string(300, 'N')},
                      {"shop_name", std::string(300, 'S')},
                      {"data_base64", testsupport::base64Encode("job")}})
          .dump();
  const auto until = Clock::now() + 60s / divisor();
  // Past the minute, the flood goes on until the log was renamed once (a
  // sanitized agent is slower), within a bound.
  const auto latest = Clock::now() + 60s * testsupport::kSlowdown;
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  loadtest::Failures failedAnswers;
  std::vector<std::thread> senders;
  for (const std::string from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.1"}) {
    senders.emplace_back([&, from] {
      testsupport::ClientOptions options;
      options.caFile = caFile;
      options.sourceAddress = from;
      options.timeout = 30s * testsupport::kSlowdown;
      testsupport::HttpClient client(port, options);
      while (!stop) {
        auto r = client.request("POST", "/print", {{"Content-Type", "application/json"}}, body);
        ++sent;
        if (!r.ok()) {
          failedAnswers.add(from + ": " + r.error().text());
        } else if (r->status != 400) {
          failedAnswers.add(from + ": status " + std::to_string(r->status) + ": " + r->body);
        }
      }
    });
  }
  // The log is checked while the flood goes on, as a reader would see it.
  std::uint64_t largest = 0;
  while (Clock::now() < until || (fileSize(home.logPath() + ".1") == 0 && Clock::now() < latest)) {
    largest = std::max({largest, fileSize(home.logPath()), fileSize(home.logPath() + ".1")});
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  for (auto& s : senders) s.join();

  std::printf("%ld failing jobs sent; agent.log %llu bytes, agent.log.1 %llu bytes, cap %llu\n", sent.load(),
              static_cast<unsigned long long>(fileSize(home.logPath())),
              static_cast<unsigned long long>(fileSize(home.logPath() + ".1")),
              static_cast<unsigned long long>(kCap));
  EXPECT_EQ(failedAnswers.count(), 0) << "every job is answered with its failure; " << failedAnswers;
  EXPECT_GT(sent.load(), 100);
  largest = std::max({largest, fileSize(home.logPath()), fileSize(home.logPath() + ".1")});
  EXPECT_LE(largest, kCap);
  EXPECT_GT(fileSize(home.logPath() + ".1"), kCap / 2) << "this PC's lines alone fill the cap: it was renamed";
  EXPECT_TRUE(agent.running()) << agent.describe();
}

}  // namespace
