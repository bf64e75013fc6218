// The agent log as the installer's failure text and the diagnose script rely
// on it: the start-up lines and their order, where the log goes when its
// folder is unusable, and whole lines under concurrent load.
#include <fstream>
#include <thread>

#include "agent_test_util.h"
#include "printagent/base/strings.h"
#include "tests/support/eventually.h"
#include "tests/support/lines.h"

namespace agenttest {
namespace {

using namespace std::chrono_literals;
using testsupport::agentBinary;

std::string afterPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
  for (const std::string& m : messages) {
    if (m.rfind(prefix, 0) == 0) return m.substr(prefix.size());
  }
  return "";
}

TEST(AgentLogTest, StartUpLinesInOrder) {
  AgentHome home;
  const int port = testsupport::freePort();
  const std::vector<std::string> args = {"-port", std::to_string(port)};
  AgentProcess agent(home, args);
  ASSERT_TRUE(testsupport::awaitLogLine(home, "[marvek-print] install CA: ")) << agent.describe();

  auto messages = logMessages(home);
  // No -tls-dir: the certificates lie in the default folder, which the
  // environment places inside the test's home.
  const std::string suffix = " (install this with -install-cert)";
  const std::string caFile = afterPrefix(messages, "[marvek-print] TLS CA cert: ");
  ASSERT_GT(caFile.size(), suffix.size()) << agent.describe();
  const std::string caPath = caFile.substr(0, caFile.size() - suffix.size());
  const std::string certDir = caPath.substr(0, caPath.rfind('/'));
  EXPECT_EQ(certDir.rfind(home.root() + "/", 0), 0u) << certDir;
  ASSERT_TRUE(agent.waitHealthy(port, caPath)) << agent.describe();

  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> argv = {agentBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(logMessages(home), (std::vector<std::string>{
                                   "[marvek-print] logging to " + home.logPath(),
                                   "[marvek-print] starting v1.0.0 args=" + printagent::base::quoteList(argv),
                                   "[marvek-print] v1.0.0 listening on " + url,
                                   "[marvek-print] TLS server cert: " + certDir + "/cert.pem",
                                   "[marvek-print] TLS CA cert: " + caPath + suffix,
                                   "[marvek-print] setup guide: " + url + "/setup",
                                   "[marvek-print] install CA: `" + agentBinary() +
                                       " -install-cert` (or run the installer again)",
                               }));
  EXPECT_EQ(home.agentLog().back(), '\n');
  EXPECT_EQ(agent.out(), "");
  EXPECT_EQ(agent.err(), "");
}

TEST(AgentLogTest, UnusableLogFolderLogsToStandardError) {
  AgentHome home;
  const std::string blocker = home.root() + "/localappdata-file";
  std::ofstream(blocker) << "not a folder";
  home.setEnv("LOCALAPPDATA", blocker);
  const int port = testsupport::freePort();
  const std::string dir = home.root() + "/tls";
  AgentProcess agent(home, {"-port", std::to_string(port), "-tls-dir", dir});
  ASSERT_TRUE(agent.waitHealthy(port, dir + "/ca.pem")) << agent.describe();

  const std::vector<std::string> lines = testsupport::lines(agent.err());
  ASSERT_EQ(lines.size(), 6u) << agent.err();  // every start-up line but "logging to"
  for (const std::string& line : lines) EXPECT_TRUE(isLogLine(line)) << line;
  EXPECT_EQ(lines[0].substr(20), "[marvek-print] starting v1.0.0 args=" +
                                     printagent::base::quoteList({agentBinary(), "-port", std::to_string(port),
                                                                  "-tls-dir", dir}));
  EXPECT_EQ(agent.out(), "");
}

TEST(AgentLogTest, ConcurrentFailuresNeverInterleaveLines) {
  AgentHome home;
  const int port = testsupport::freePort();
  const std::string dir = home.root() + "/tls";
  AgentProcess agent(home, {"-port", std::to_string(port), "-tls-dir", dir});
  ASSERT_TRUE(agent.waitHealthy(port, dir + "/ca.pem")) << agent.describe();
  const std::size_t startLines = home.agentLogLines().size();
  const std::string unrelated = makeUnrelatedCA(home.root());

  constexpr int kThreads = 8;
  constexpr int kPerThread = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) abortedHandshake(port, unrelated);
    });
  }
  for (auto& t : threads) t.join();

  const auto deadline = std::chrono::steady_clock::now() + testsupport::kAgentStartTimeout;
  while (countLogLines(home, "http: TLS handshake error from 127.0.0.1:") < kThreads * kPerThread &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto lines = home.agentLogLines();
  EXPECT_EQ(lines.size(), startLines + kThreads * kPerThread) << agent.describe();
  for (std::size_t i = startLines; i < lines.size(); ++i) {
    EXPECT_TRUE(isLogLine(lines[i])) << lines[i];
    EXPECT_EQ(lines[i].find("http: TLS handshake error from 127.0.0.1:"), 20u) << lines[i];
  }
  // Still serving.
  auto r = testsupport::HttpClient(port, {dir + "/ca.pem"}).request("GET", "/health");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
}

TEST(AgentLogTest, PortZeroOrNegativeMeans9110) {
  for (const std::string port : {"0", "-5", "-0x1"}) {
    SCOPED_TRACE(port);
    AgentHome home;
    AgentProcess agent(home, {"-port", port, "-tls-dir", home.root() + "/tls"});
    // Only the port the agent chose is checked: another program may hold
    // 9110 here, and then the failed listen names it instead.
    const auto listened = [&] {
      return home.agentLog().find("] setup guide: https://127.0.0.1:9110/setup\n") != std::string::npos;
    };
    const auto refused = [&] { return home.agentLog().find(" listen tcp 127.0.0.1:9110: ") != std::string::npos; };
    EXPECT_TRUE(testsupport::eventually([&] { return listened() || refused(); }, testsupport::kAgentStartTimeout))
        << agent.describe() << home.agentLog();
    if (listened()) {
      EXPECT_NE(home.agentLog().find("] v1.0.0 listening on https://127.0.0.1:9110\n"), std::string::npos);
    }
  }
}

// The starting line quotes every argument as it came, the ignored ones too:
// parsing stops at the first that is not a flag, so TLS stays on and the
// port is the first one.
TEST(AgentLogTest, StartingLineQuotesEveryArgumentAndOnlyTheFlagsBeforeTheFirstOtherCount) {
  AgentHome home;
  const int port = testsupport::freePort();
  const std::string dir = home.root() + "/tls \"quoted\" \\ dir";
  AgentProcess agent(home, {"-port", std::to_string(port), "-tls-dir", dir, "-tls-san", "", "extra", "-no-tls",
                            "-port", "1"});
  ASSERT_TRUE(agent.waitHealthy(port, dir + "/ca.pem")) << agent.describe();
  const auto messages = logMessages(home);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[1], "[marvek-print] starting v1.0.0 args=[\"" + agentBinary() + "\" \"-port\" \"" +
                             std::to_string(port) + "\" \"-tls-dir\" \"" + home.root() +
                             "/tls \\\"quoted\\\" \\\\ dir\" \"-tls-san\" \"\" \"extra\" \"-no-tls\" \"-port\" \"1\"]");
  EXPECT_EQ(messages[2], "[marvek-print] v1.0.0 listening on https://127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace agenttest
