// Kept jobs through the real agent: a printer that comes back, and an agent
// killed with jobs kept, which prints them after its restart.
#include <algorithm>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "printagent/base/files.h"
#include "tests/support/agent_process.h"
#include "tests/support/base64.h"
#include "tests/support/fake_printer.h"
#include "tests/support/https_client.h"
#include "tests/support/sanitizers.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AgentHome;
using testsupport::AgentProcess;
using testsupport::FakePrinter;

std::vector<std::string> filesIn(const std::string& dir) {
  auto names = printagent::base::listFiles(dir);
  return names.ok() ? *names : std::vector<std::string>{};
}

using testsupport::eventually;

class KeptJobsAgent : public ::testing::Test {
 protected:
  AgentHome home;
  int port = testsupport::freePort();

  std::unique_ptr<AgentProcess> start() {
    auto agent = std::make_unique<AgentProcess>(home, std::vector<std::string>{"-port", std::to_string(port), "-no-tls"});
    EXPECT_TRUE(agent->waitHealthy(port, "")) << agent->describe();
    return agent;
  }
  json call(const std::string& method, const std::string& target, const std::string& body = "", int* status = nullptr) {
    testsupport::ClientOptions options;
    options.timeout = 60s * testsupport::kSlowdown;
    auto r = testsupport::HttpClient(port, options).request(method, target, {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return json::object();
    if (status != nullptr) *status = r->status;
    return json::parse(r->body, nullptr, false);
  }
  // A ticket kept for the printer on printerPort: its job id.
  std::string keep(int printerPort, const std::string& ticket) {
    int status = 0;
    const json body = call("POST", "/print",
                           json({{"address", "127.0.0.1"}, {"port", printerPort}, {"queue_seconds", 600},
                                 {"data_base64", testsupport::base64Encode(ticket)}})
                               .dump(),
                           &status);
    EXPECT_EQ(status, 202) << body;
    EXPECT_EQ(body["data"].value("queued", false), true) << body;
    return body["data"].value("job_id", "");
  }
  std::string stateOf(const std::string& id) { return call("GET", "/jobs?id=" + id)["data"].value("state", ""); }
  std::string spoolDir() const { return home.localAppData() + "/marvek-print-agent/spool"; }
};

TEST_F(KeptJobsAgent, PrinterOffThenOnPrintsEachOnceInOrderWithLaterJobs) {
  auto agent = start();
  auto off = std::make_unique<testsupport::RefusingPort>();
  const int printerPort = off->port();
  const std::string first = keep(printerPort, "ticket 1\n");
  const std::string second = keep(printerPort, "ticket 2\n");
  EXPECT_EQ(stateOf(first), "queued");
  EXPECT_EQ(stateOf(second), "queued");
  EXPECT_EQ(filesIn(spoolDir()).size(), 2u);

  // The line tried again while the printer was off.
  ASSERT_TRUE(eventually([&] { return call("GET", "/jobs?id=" + first)["data"].value("attempts", 0) >= 2; }));
  off.reset();
  auto printer = FakePrinter::recordingOn("127.0.0.1", printerPort);
  // A job that came later, once the printer is back, still prints after them.
  int status = 0;
  call("POST", "/print",
       json({{"address", "127.0.0.1"}, {"port", printerPort}, {"queue_seconds", 600},
             {"data_base64", testsupport::base64Encode("ticket 3\n")}}).dump(),
       &status);
  EXPECT_TRUE(status == 200 || status == 202) << status;

  // Every job printed and none left kept: nothing can print again.
  ASSERT_TRUE(eventually([&] {
    return stateOf(first) == "printed" && stateOf(second) == "printed" && filesIn(spoolDir()).empty();
  })) << agent->describe();
  EXPECT_EQ(printer->jobs(), (std::vector<std::string>{"ticket 1\n", "ticket 2\n", "ticket 3\n"}));
}

TEST_F(KeptJobsAgent, KilledWithJobsKeptPrintsEachOnceAfterRestart) {
  auto off = std::make_unique<testsupport::RefusingPort>();
  const int printerPort = off->port();
  std::vector<std::string> ids;
  {
    auto agent = start();
    for (int i = 1; i <= 6; ++i) ids.push_back(keep(printerPort, "ticket " + std::to_string(i) + "\n"));
    agent->kill();  // SIGKILL: no chance to tidy up
  }
  ASSERT_EQ(filesIn(spoolDir()).size(), 6u);
  // The sixth file damaged on disk: put aside, the others still print.
  const std::string sixth = spoolDir() + "/" + ids[5] + ".job";
  auto bytes = printagent::base::readFile(sixth);
  ASSERT_TRUE(bytes.ok());
  (*bytes)[bytes->size() / 2] ^= 0x01;
  ASSERT_FALSE(printagent::base::writeFile(sixth, *bytes, 0600));

  // The printer is back before the agent.
  off.reset();
  auto printer = FakePrinter::recordingOn("127.0.0.1", printerPort);
  auto agent = start();
  // Every job printed and none left kept: nothing can print again.
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 5; ++i) {
      if (stateOf(ids[i]) != "printed") return false;
    }
    const auto files = filesIn(spoolDir());
    return std::none_of(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".job"); });
  })) << agent->describe();
  EXPECT_EQ(printer->jobs(), (std::vector<std::string>{"ticket 1\n", "ticket 2\n", "ticket 3\n", "ticket 4\n",
                                                       "ticket 5\n"}));
  EXPECT_TRUE(printagent::base::isRegularPath(sixth + ".bad"));
  EXPECT_TRUE(testsupport::awaitLogLine(home, ": 5 kept jobs"));
  EXPECT_TRUE(testsupport::awaitLogLine(home, "put aside"));
}

}  // namespace
