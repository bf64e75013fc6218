// The agent's command line as a user or script meets it: exit statuses,
// standard output and error, and what a run leaves behind.
#include <filesystem>
#include <fstream>
#include <regex>

#include "agent_test_util.h"
#include "printagent/base/env.h"
#include "tests/support/lines.h"

namespace agenttest {
namespace {

namespace fs = std::filesystem;
using testsupport::agentBinary;
using testsupport::lines;
using testsupport::runAgent;

// Searches every level below root, so certificates are found whichever folder they were written
// to. The comparison adds 1 for a match and 0 otherwise; callers expect 0 to show that a run
// stopped before making certificates.
int countPemFiles(const std::string& root) {
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) n += entry.path().extension() == ".pem";
  return n;
}

// Each case gets a fresh home, so the exact log contents checked below can only come from that one
// run.
TEST(AgentCommandLineTest, ErrorsPrintReasonAndUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A flag given with two dashes is reported with one, as --port shows, while bad syntax is echoed
  // as typed.
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"-port", "1", "-tls-dir"}, "flag needs an argument: -tls-dir"},
      {{"-port", "nine"}, "invalid value \"nine\" for flag -port: parse error"},
      {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-tls=maybe"}, "invalid boolean value \"maybe\" for -tls: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    AgentHome home;
    const auto run = runAgent(home, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.error + "\n" + expectedUsage(agentBinary()));
    EXPECT_EQ(run.out, "");
    // The start left its trace, and nothing but the log set-up happened.
    EXPECT_EQ(lines(home.bootLog()).size(), 1u);
    EXPECT_EQ(logMessages(home), std::vector<std::string>{"[marvek-print] logging to " + home.logPath()});
    EXPECT_EQ(countPemFiles(home.root()), 0);
  }
}

TEST(AgentCommandLineTest, HelpPrintsUsageAndExitsZero) {
  for (const std::string flag : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(flag);
    AgentHome home;
    // On its own -nope is an error with status 2, so status 0 here shows that parsing stops at the
    // help flag.
    const auto run = runAgent(home, {flag, "-nope"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, expectedUsage(agentBinary()));
    EXPECT_EQ(run.out, "");
  }
}

TEST(AgentCommandLineTest, VersionPrintsOneLineAndTouchesNothingElse) {
  AgentHome home;
  const std::string versionLine =
      std::string("marvek-print ") + kVersion + " (" + printagent::base::platformText() + ")";
  // Both runs share one home, so a log that was truncated at start would show one run's lines
  // instead of two.
  for (int runNo = 1; runNo <= 2; ++runNo) {
    const auto run = runAgent(home, {"-version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, versionLine + "\n");
    EXPECT_EQ(run.err, "");
  }
  // versionLine is built from kVersion, so the checks above would follow any change to it. This
  // one spells the number out and must be edited along with the constant.
  EXPECT_EQ(versionLine, std::string("marvek-print 1.0.0 (") + printagent::base::platformText() + ")");
  // Both logs are appended to, one boot line and two log lines per run.
  EXPECT_EQ(lines(home.bootLog()).size(), 2u);
  const std::string loggingTo = "[marvek-print] logging to " + home.logPath();
  EXPECT_EQ(logMessages(home), (std::vector<std::string>{loggingTo, "[marvek-print] " + versionLine, loggingTo,
                                                         "[marvek-print] " + versionLine}));
  EXPECT_EQ(countPemFiles(home.root()), 0);
}

TEST(AgentCommandLineTest, LogFolderFollowsTheEnvironment) {
  struct Case {
    const char* name;
    bool localAppData;
    bool xdgState;
    std::string folder;  // under the home's root
  };
  // The first case sets both variables, which proves the order between them; each later case takes
  // one more away.
  const std::vector<Case> cases = {
      {"LOCALAPPDATA first", true, true, "localappdata"},
      {"then the XDG state folder", false, true, "state"},
      {"then the home's state folder", false, false, "home/.local/state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome home;
    // The home comes with LOCALAPPDATA already set, which the first case relies on, so the other
    // cases have to remove it.
    if (!c.localAppData) home.setEnv("LOCALAPPDATA", std::nullopt);
    if (c.xdgState) home.setEnv("XDG_STATE_HOME", home.root() + "/state");
    EXPECT_EQ(runAgent(home, {"-version"}).status, 0);
    const std::string log = home.root() + "/" + c.folder + "/marvek-print-agent/agent.log";
    EXPECT_TRUE(fs::is_regular_file(log)) << log;
    // The mask drops special bits such as setgid before comparing, so the folder must be exactly
    // 0700: full access for the owner, none for group or others.
    EXPECT_EQ(fs::status(fs::path(log).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST(AgentCommandLineTest, BootLogLineFormat) {
  AgentHome home;
  runAgent(home, {"-version"});
  // regex_match has to cover the whole text, so a second line or a missing newline fails too. Only
  // the shape of the time is checked, not its value.
  static const std::regex bootLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} main entered\n)");
  EXPECT_TRUE(std::regex_match(home.bootLog(), bootLine)) << home.bootLog();
}

TEST(AgentCommandLineTest, InstallCertWithoutTLSMakesCertificatesAndFails) {
  // The last form shows that -no-tls wins even when -tls is given as well.
  const std::vector<std::vector<std::string>> tlsOffForms = {{"-no-tls"}, {"-tls=false"}, {"-tls", "-no-tls"}};
  for (const std::vector<std::string>& tlsOff : tlsOffForms) {
    SCOPED_TRACE(tlsOff.front());
    AgentHome home;
    const std::string dir = home.root() + "/tls";
    std::vector<std::string> args = {"-tls-dir", dir};
    args.insert(args.end(), tlsOff.begin(), tlsOff.end());
    args.push_back("-install-cert");
    const auto run = runAgent(home, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "install-cert requires TLS enabled\n");
    const auto messages = logMessages(home);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "install-cert requires TLS enabled");
    // Status 1 does not mean nothing was done: all four files exist by the time the run fails.
    // Other tests use this same command to get certificates without serving.
    for (const char* file : {"cert.pem", "key.pem", "ca.pem", "ca-key.pem"}) {
      EXPECT_TRUE(fs::is_regular_file(dir + "/" + file)) << file;
    }
  }
}

TEST(AgentCommandLineTest, CertificatesThatCannotBeMadeExitOne) {
  AgentHome home;
  const std::string blocker = home.root() + "/not-a-folder";
  // A regular file in the middle of the path stops the folder from being created even for root,
  // whom permission bits would not hold back.
  std::ofstream(blocker) << "x";
  const auto run = runAgent(home, {"-tls-dir", blocker + "/tls"});
  EXPECT_EQ(run.status, 1);
  const auto messages = logMessages(home);
  ASSERT_EQ(messages.size(), 3u);  // logging to, starting, the reason as it is
  EXPECT_NE(messages.back().find(blocker), std::string::npos) << messages.back();
  // The reason is logged without the usual prefix, unlike the two messages before it.
  EXPECT_EQ(messages.back().find("[marvek-print]"), std::string::npos) << messages.back();
}

}  // namespace
}  // namespace agenttest
