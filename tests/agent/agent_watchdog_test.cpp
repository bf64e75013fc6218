// The watchdog as the shop meets it: the agent that serves is a child of the
// process that was started; when it dies it is started again within
// seconds, and it never outlives the watchdog.
#include <signal.h>

#include <filesystem>
#include <thread>

#include "agent_test_util.h"

namespace agenttest {
namespace {

using namespace std::chrono_literals;

// The first restart waits 1 s; the rest is the agent's own start.
constexpr auto kBackWithin = 10s;

bool healthy(int port, const std::string& ca) {
  auto r = testsupport::HttpClient(port, {ca}).request("GET", "/health");
  return r.ok() && r->status == 200;
}

// Polls /health until it answers or the time runs out; how long it took.
std::optional<std::chrono::milliseconds> timeUntilHealthy(int port, const std::string& ca,
                                                          std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (healthy(port, ca)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(AgentWatchdog, AKilledAgentAnswersAgainWithinSeconds) {
  AgentHome home;
  const int port = testsupport::freePort();
  const std::string dir = home.root() + "/tls";
  AgentProcess agent(home, {"-port", std::to_string(port), "-tls-dir", dir});
  ASSERT_TRUE(agent.waitHealthy(port, dir + "/ca.pem")) << agent.describe();

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const pid_t serving = agent.servingPid();
    ASSERT_GT(serving, 0) << "no serving child of the watchdog";
    ASSERT_EQ(::kill(serving, SIGKILL), 0);  // as a crash would end it
    const auto back = timeUntilHealthy(port, dir + "/ca.pem", kBackWithin);
    ASSERT_TRUE(back.has_value()) << "not back within " << kBackWithin.count() << " s\n" << agent.describe();
    std::printf("round %d: answering again %lld ms after the kill\n", round, static_cast<long long>(back->count()));
    EXPECT_NE(agent.servingPid(), serving);
    EXPECT_TRUE(agent.running());
  }
  EXPECT_EQ(countLogLines(home, "watchdog: the agent process ended (signal: killed) while serving; starting it "
                                "again in "),
            2)
      << home.agentLog();
  EXPECT_EQ(countLogLines(home, "[marvek-print] logging to "), 1) << "the restarts add no start-up noise";
  EXPECT_EQ(countLogLines(home, "[marvek-print] starting v"), 3);
}

TEST(AgentWatchdog, TheServingAgentEndsWithTheWatchdog) {
  AgentHome home;
  const int port = testsupport::freePort();
  const std::string dir = home.root() + "/tls";
  AgentProcess agent(home, {"-port", std::to_string(port), "-tls-dir", dir});
  ASSERT_TRUE(agent.waitHealthy(port, dir + "/ca.pem")) << agent.describe();
  const pid_t serving = agent.servingPid();
  ASSERT_GT(serving, 0);
  agent.kill();  // SIGKILL: nothing of the watchdog's own runs
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(serving, 0) != 0 || std::filesystem::exists("/proc/" + std::to_string(serving)) == false;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the serving agent outlived its watchdog";
  EXPECT_FALSE(healthy(port, dir + "/ca.pem"));
}

// Started by hand without -tls-dir on a PC where the installer made its CA
// in the agent's folder under LOCALAPPDATA: that CA serves, and no second
// one is made in the roaming folder.
TEST(AgentWatchdog, AManualStartServesTheInstallersCA) {
  AgentHome home;
  const std::string installerDir = home.localAppData() + "/marvek-print-agent";
  // The installer's folder, made as the installer makes it.
  const auto made = testsupport::runAgent(home, {"-tls-dir", installerDir, "-no-tls", "-install-cert"});
  ASSERT_EQ(made.status, 1) << made.err;
  ASSERT_TRUE(std::filesystem::exists(installerDir + "/ca.pem"));
  const std::string caBefore = testsupport::readWhole(installerDir + "/ca.pem");

  const int port = testsupport::freePort();
  AgentProcess agent(home, {"-port", std::to_string(port)});
  ASSERT_TRUE(agent.waitHealthy(port, installerDir + "/ca.pem")) << agent.describe();
  EXPECT_EQ(testsupport::readWhole(installerDir + "/ca.pem"), caBefore);
  EXPECT_FALSE(std::filesystem::exists(home.appData() + "/marvek-print-agent/ca.pem"));
}

}  // namespace
}  // namespace agenttest
