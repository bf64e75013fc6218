#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "printagent/base/files.h"
#include "printagent/wininstall/internal.h"
#include "tests/installer/stub_commands.h"
#include "tests/support/temp_dir.h"

namespace printagent::wininstall {
namespace {

using namespace std::chrono_literals;
using installertest::ScopedEnv;
using installertest::StubCommands;
using Args = std::vector<std::string>;

TEST(StartScript, QuotesPathsAndDoublesPercent) {
  struct Case {
    const char* name;
    std::string exe, tlsDir, want;
  };
  const Case cases[] = {
      {"paths with spaces", R"(C:\Program Files\Marvek\PrintAgent\marvek-print.exe)",
       R"(C:\Users\Ann Lee\AppData\Local\marvek-print-agent)",
       "@echo off\r\nstart \"MarvekPrintAgent\" /B \"C:\\Program Files\\Marvek\\PrintAgent\\marvek-print.exe\" "
       "-bind 0.0.0.0 -tls-dir \"C:\\Users\\Ann Lee\\AppData\\Local\\marvek-print-agent\"\r\n"},
      // cmd expands %...% even inside quotes; %% is a literal percent sign.
      {"percent in both paths", R"(D:\50%off\marvek-print.exe)", R"(C:\Users\%USERNAME%\tls)",
       "@echo off\r\nstart \"MarvekPrintAgent\" /B \"D:\\50%%off\\marvek-print.exe\" "
       "-bind 0.0.0.0 -tls-dir \"C:\\Users\\%%USERNAME%%\\tls\"\r\n"},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = dir.file("start-agent.cmd");
    ASSERT_FALSE(writeStartScript(script, c.exe, c.tlsDir));
    auto written = base::readFile(script);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, c.want);
  }
  EXPECT_TRUE(writeStartScript(dir.file("missing/start-agent.cmd"), "a", "b"));
}

class StubbedCommandsTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  StubCommands stubs_{dir_.path()};
};

TEST_F(StubbedCommandsTest, RegisterLogonTaskRunsAsTheNamedUser) {
  stubs_.add("schtasks");
  const std::string script = R"(C:\Program Files\Marvek\PrintAgent\start-agent.cmd)";
  const Args base = {"/Create", "/TN", "MarvekPrintAgent", "/TR", script, "/SC", "ONLOGON", "/F", "/IT"};
  struct Case {
    std::optional<std::string> user;
    Args extra;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {" \t ", {}},
      {" Ann Lee ", {"/RU", "Ann Lee"}},
  };
  for (const Case& c : cases) {
    ScopedEnv user("USERNAME", c.user);
    stubs_.clear();
    ASSERT_FALSE(registerLogonTask(script));
    Args want = base;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(stubs_.calls("schtasks"), std::vector<Args>{want});
  }
}

TEST_F(StubbedCommandsTest, RegisterLogonTaskFailureCarriesTheOutput) {
  stubs_.add("schtasks", "echo; echo 'ERROR: Access is denied.'; echo", 1);
  base::Error err = registerLogonTask("start-agent.cmd");
  EXPECT_EQ(err.text(), "register startup task failed: ERROR: Access is denied.: exit status 1");
}

TEST_F(StubbedCommandsTest, StopExistingAgentIgnoresFailures) {
  stubs_.add("schtasks", "echo 'ERROR: The system cannot find the file specified.'", 1);
  stubs_.add("taskkill", "echo 'ERROR: The process \"marvek-print.exe\" not found.'", 128);
  stopExistingAgent();
  const auto calls = stubs_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "schtasks");
  EXPECT_EQ(calls[0].args, (Args{"/End", "/TN", "MarvekPrintAgent"}));
  EXPECT_EQ(calls[1].program, "taskkill");
  EXPECT_EQ(calls[1].args, (Args{"/F", "/IM", "marvek-print.exe"}));
}

TEST_F(StubbedCommandsTest, LaunchAgentNowKillsThenStartsDetached) {
  stubs_.add("taskkill", "", 128);
  // A stand-in agent that records its arguments and keeps running a moment.
  const std::string exe = dir_.file("agent dir/marvek-print.exe");
  const std::string record = dir_.file("agent-args");
  ASSERT_FALSE(base::makeDirs(dir_.file("agent dir"), 0755));
  ASSERT_FALSE(base::writeFile(exe, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record + ".tmp'\nmv '" + record +
                                        ".tmp' '" + record + "'\nsleep 5\n",
                               0755));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(launchAgentNow(exe, dir_.file("tls dir")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the agent must not be waited for";
  EXPECT_EQ(stubs_.calls("taskkill"), (std::vector<Args>{{"/F", "/IM", "marvek-print.exe"}}));

  for (int i = 0; i < 100 && !base::isRegularPath(record); ++i) std::this_thread::sleep_for(20ms);
  auto args = base::readFile(record);
  ASSERT_TRUE(args.ok()) << args.error().text();
  EXPECT_EQ(*args, "-bind|0.0.0.0|-tls-dir|" + dir_.file("tls dir") + "|");

  EXPECT_TRUE(launchAgentNow(dir_.file("no-such-agent"), dir_.file("tls dir")));
}

TEST(WaitForDefenderScan, GivesUpAfterTheLastCheckAndSkipsWaitingForAReadyFile) {
  testsupport::TempDir dir;
  auto timed = [](const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    waitForDefenderScan(path, 20, 10ms);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(timed(dir.file("missing.exe")), 200ms);  // 20 checks, each followed by a pause

  ASSERT_FALSE(base::writeFile(dir.file("ready.exe"), "MZ", 0755));
  EXPECT_LT(timed(dir.file("ready.exe")), 10ms);
  EXPECT_TRUE(fileReadyToRun(dir.file("ready.exe")));
  EXPECT_FALSE(fileReadyToRun(dir.file("missing.exe")));
  EXPECT_FALSE(base::isRegularPath(dir.file("missing.exe"))) << "checking must not create the file";
}

}  // namespace
}  // namespace printagent::wininstall
