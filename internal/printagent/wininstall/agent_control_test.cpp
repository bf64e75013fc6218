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

// The bytes for each kind of path. What cmd makes of them is shown under
// wine (tests/installer), with wine's own cmd.
TEST(StartScript, AsciiAsItIsOtherPathsThroughFoldersCmdNames) {
  // The trailing backslash matters: file names are appended directly, and %~dp0 stands for a
  // folder with its separator, so the last case expects no backslash after it.
  const std::string dir = R"(C:\Program Files\Marvek\PrintAgent\)";
  struct Case {
    const char* name;
    std::string installDir, localAppData, wantExe, wantTls;
  };
  const Case cases[] = {
      {"paths with spaces", dir, R"(C:\Users\Ann Lee\AppData\Local)", dir + "marvek-print.exe",
       R"(C:\Users\Ann Lee\AppData\Local\marvek-print-agent)"},
      // cmd expands %...% even inside quotes; %% is a literal percent sign.
      {"percent in both paths", R"(D:\50%off\)", R"(C:\Users\%USERNAME%)", R"(D:\50%%off\marvek-print.exe)",
       R"(C:\Users\%%USERNAME%%\marvek-print-agent)"},
      // cmd would read UTF-8 letters in the console's code page.
      {"user folder with non-ASCII letters", dir, "C:\\Users\\J\xc3\xb6rg \xe6\x9d\x8e\\AppData\\Local",
       dir + "marvek-print.exe", R"(%LOCALAPPDATA%\marvek-print-agent)"},
      {"install folder with non-ASCII letters", "C:\\Programme\\Gr\xc3\xbc\xc3\x9f%e\\",
       R"(C:\Users\ann\AppData\Local)",
       "%~dp0marvek-print.exe", R"(C:\Users\ann\AppData\Local\marvek-print-agent)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The local folder is passed without a trailing separator, so the rest of the TLS path keeps
    // its backslash and gives %LOCALAPPDATA%\marvek-print-agent.
    auto text = startScriptText(c.installDir + "start-agent.cmd", c.installDir + "marvek-print.exe",
                                c.localAppData + "\\marvek-print-agent", c.localAppData);
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text, "@echo off\r\nstart \"MarvekPrintAgent\" /B \"" + c.wantExe + "\" -bind 0.0.0.0 -tls-dir \"" +
                         c.wantTls + "\"\r\n");
  }

  // A non-ASCII path outside both folders cannot be written safely.
  const std::string elsewhere = "D:\\J\xc3\xb6rg\\tls";
  // The program path is ASCII and passes; the TLS folder begins with neither the script's folder
  // nor the local one, so the whole script is refused.
  auto refused = startScriptText(dir + "start-agent.cmd", dir + "marvek-print.exe", elsewhere, "C:\\Users\\J");
  EXPECT_EQ(refused.error().text(), elsewhere + " cannot be written so that cmd reads it back: it lies in no folder "
                                                "the script can name");

  testsupport::TempDir tmp;
  // Both paths are ASCII and written as they are, so this value must not show up in the script.
  ScopedEnv appData("LOCALAPPDATA", "/home/ann/local");
  ASSERT_FALSE(writeStartScript(tmp.file("start-agent.cmd"), tmp.file("marvek-print.exe"), "/tls"));
  EXPECT_EQ(base::readFile(tmp.file("start-agent.cmd")).value(),
            "@echo off\r\nstart \"MarvekPrintAgent\" /B \"" + tmp.file("marvek-print.exe") +
                "\" -bind 0.0.0.0 -tls-dir \"/tls\"\r\n");
  // The parent folder does not exist, and the failed write must reach the caller.
  EXPECT_TRUE(writeStartScript(tmp.file("missing/start-agent.cmd"), "a", "b"));
}

class StubbedCommandsTest : public ::testing::Test {
 protected:
  // Must stay before stubs_, whose initializer uses its path: members are set up in the order they
  // are declared.
  testsupport::TempDir dir_;
  StubCommands stubs_{dir_.path()};
};

TEST_F(StubbedCommandsTest, RegisterLogonTaskRunsAsTheNamedUser) {
  stubs_.add("schtasks");
  const std::string script = R"(C:\Program Files\Marvek\PrintAgent\start-agent.cmd)";
  // The value of /TR is a command line: the path is quoted inside it.
  const Args base = {"/Create", "/TN", "MarvekPrintAgent", "/TR", "\"" + script + "\"", "/SC", "ONLOGON", "/F", "/IT"};
  struct Case {
    std::optional<std::string> user;
    Args extra;
  };
  // A name that is unset or only blanks must leave out /RU altogether. The outer blanks of the
  // last one are trimmed, while the inner one stays within a single argument.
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
    // Compares the full list of calls, so a second schtasks run would fail too; that is why the
    // record is cleared for each case.
    EXPECT_EQ(stubs_.calls("schtasks"), std::vector<Args>{want});
  }
}

TEST_F(StubbedCommandsTest, RegisterLogonTaskFailureCarriesTheOutput) {
  // The blank lines around the message show that the output is trimmed before it goes into the
  // error text.
  stubs_.add("schtasks", "echo; echo 'ERROR: Access is denied.'; echo", 1);
  base::Error err = registerLogonTask("start-agent.cmd");
  EXPECT_EQ(err.text(), "register startup task failed: ERROR: Access is denied.: exit status 1");
}

TEST_F(StubbedCommandsTest, StopExistingAgentIgnoresFailures) {
  stubs_.add("schtasks", "echo 'ERROR: The system cannot find the file specified.'", 1);
  stubs_.add("taskkill", "echo 'ERROR: The process \"marvek-print.exe\" not found.'", 128);
  // Returns nothing, so the test can only look at the calls: taskkill must still run after
  // schtasks has failed, and the task is ended before the process.
  stopExistingAgent();
  const auto calls = stubs_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "schtasks");
  EXPECT_EQ(calls[0].args, (Args{"/End", "/TN", "MarvekPrintAgent"}));
  EXPECT_EQ(calls[1].program, "taskkill");
  EXPECT_EQ(calls[1].args, (Args{"/F", "/IM", "marvek-print.exe"}));
}

TEST_F(StubbedCommandsTest, LaunchAgentNowKillsThenStartsDetached) {
  // A failing taskkill, as when no agent runs, must not keep the new one from starting.
  stubs_.add("taskkill", "", 128);
  // A stand-in agent that records its arguments and keeps running a moment.
  const std::string exe = dir_.file("agent dir/marvek-print.exe");
  const std::string record = dir_.file("agent-args");
  ASSERT_FALSE(base::makeDirs(dir_.file("agent dir"), 0755));
  // The arguments go to a .tmp file that is then renamed, so the polling below never reads a
  // half-written record. The sleep of 5 s is longer than the 4 s bound, so a launch that waited
  // for the agent would be noticed.
  ASSERT_FALSE(base::writeFile(exe, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record + ".tmp'\nmv '" + record +
                                        ".tmp' '" + record + "'\nsleep 5\n",
                               0755));
  const auto start = std::chrono::steady_clock::now();
  auto agent = launchAgentNow(exe, dir_.file("tls dir"));
  ASSERT_TRUE(agent.ok()) << agent.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the agent must not be waited for";
  EXPECT_EQ(stubs_.calls("taskkill"), (std::vector<Args>{{"/F", "/IM", "marvek-print.exe"}}));

  for (int i = 0; i < 100 && !base::isRegularPath(record); ++i) std::this_thread::sleep_for(20ms);
  auto args = base::readFile(record);
  ASSERT_TRUE(args.ok()) << args.error().text();
  // A bar follows each argument, so "tls dir" with its space is seen to arrive as one argument.
  EXPECT_EQ(*args, "-bind|0.0.0.0|-tls-dir|" + dir_.file("tls dir") + "|");

  EXPECT_EQ(agent->ended(), std::nullopt);
  EXPECT_FALSE(launchAgentNow(dir_.file("no-such-agent"), dir_.file("tls dir")).ok());
}

// The old agent's file is moved aside while it may still run; when that
// cannot be done, nothing changes but the staging file's removal.
TEST(ActivateAgent, MovesTheOldFileAsideOrLeavesItUntouched) {
  testsupport::TempDir dir;
  const std::string exe = dir.file("marvek-print.exe");
  const std::string staging = exe + ".new";

  ASSERT_FALSE(base::writeFile(staging, "new", 0755));
  // One attempt never pauses, as the pause comes only before a repeat.
  ASSERT_FALSE(activateAgent(staging, exe, 1, 1ms)) << "a first install has nothing to move";
  EXPECT_EQ(base::readFile(exe).value(), "new");

  ASSERT_FALSE(base::writeFile(staging, "newer", 0755));
  ASSERT_FALSE(base::writeFile(exe + ".old", "left by an earlier update", 0755));
  // The leftover .old file is deleted first, then "new" moves to .old and "newer" takes its place.
  ASSERT_FALSE(activateAgent(staging, exe, 1, 1ms));
  EXPECT_EQ(base::readFile(exe).value(), "newer");
  EXPECT_EQ(base::readFile(exe + ".old").value(), "new");
  EXPECT_FALSE(base::isRegularPath(staging));
  removeOldAgent(exe);
  EXPECT_FALSE(base::isRegularPath(exe + ".old"));

  // A folder in the way of <exe>.old stands for a file that another program
  // holds open: every attempt fails.
  ASSERT_FALSE(base::makeDirs(exe + ".old/busy", 0755));
  ASSERT_FALSE(base::writeFile(staging, "newest", 0755));
  const auto start = std::chrono::steady_clock::now();
  base::Error err = activateAgent(staging, exe, 3, 50ms);
  // Three attempts have two pauses between them: 2 times 50 ms is the 100 ms expected.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "tried again after a pause";
  EXPECT_EQ(err.text(), exe + " is in use by another program; close it and run the installer again");
  EXPECT_EQ(base::readFile(exe).value(), "newer") << "the old agent stays in place";
  EXPECT_FALSE(base::isRegularPath(staging)) << "no staging file left behind";
}

TEST(WaitForDefenderScan, GivesUpAfterTheLastCheckAndSkipsWaitingForAReadyFile) {
  testsupport::TempDir dir;
  auto timed = [](const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    awaitDefenderScan(path, 20, 10ms);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(timed(dir.file("missing.exe")), 200ms);  // 20 checks, each followed by a pause

  ASSERT_FALSE(base::writeFile(dir.file("ready.exe"), "MZ", 0755));
  // The first check succeeds and returns before any pause, so the time stays below a single pause
  // of 10 ms.
  EXPECT_LT(timed(dir.file("ready.exe")), 10ms);
  EXPECT_TRUE(fileReadyToRun(dir.file("ready.exe")));
  EXPECT_FALSE(fileReadyToRun(dir.file("missing.exe")));
  // The check opens the file with O_RDONLY and without O_CREAT, which is what keeps a missing path
  // missing.
  EXPECT_FALSE(base::isRegularPath(dir.file("missing.exe"))) << "checking must not create the file";
}

}  // namespace
}  // namespace printagent::wininstall
