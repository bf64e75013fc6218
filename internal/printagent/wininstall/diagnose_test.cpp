#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/wininstall/internal.h"
#include "tests/support/temp_dir.h"

namespace printagent::wininstall {
namespace {

// What cmd needs to read the script back the same everywhere, and the rules
// that keep it from harming another account's agent; wine runs it for real.
TEST(DiagnoseScript, AsciiCrLfAndSafeForEveryAccount) {
  const std::string_view script = kDiagnoseScript;
  EXPECT_TRUE(std::all_of(script.begin(), script.end(), [](char c) { return c > 0 && c < 0x7f; }));
  ASSERT_TRUE(script.ends_with("\r\n"));
  // cmd finds labels unreliably in a file with bare line feeds.
  const std::vector<std::string> lines = base::split(script.substr(0, script.size() - 2), '\n');
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.ends_with("\r") || &line == &lines.back());
  }
  EXPECT_EQ(lines.front(), "@echo off\r");

  // The folders come from the install folder, never the runner's profile first.
  EXPECT_NE(script.find("set \"EXE=%~dp0marvek-print.exe\""), std::string_view::npos);
  EXPECT_NE(script.find("call \"%~dp0agent-paths.cmd\""), std::string_view::npos);
  // Nothing is ever stopped; a start needs the runner's own folder.
  EXPECT_EQ(script.find("taskkill"), std::string_view::npos);
  EXPECT_NE(script.find("if \"%OWN%\"==\"0\" (\r\n  echo     The agent does not answer; it belongs to another account"),
            std::string_view::npos);

  // A path is echoed only inside quotes: "&" or ")" in a profile name would
  // end the command or the block.
  for (const std::string& line : lines) {
    if (line.find("echo ") == std::string::npos) continue;
    for (const char* var : {"%EXE%", "%TLS%", "%INSTALL_LOG%"}) {
      for (auto at = line.find(var); at != std::string::npos; at = line.find(var, at + 1)) {
        SCOPED_TRACE(line);
        const std::size_t quotesBefore = std::count(line.begin(), line.begin() + static_cast<long>(at), '"');
        EXPECT_EQ(quotesBefore % 2, 1u) << var << " echoed outside quotes";
      }
    }
  }
  EXPECT_NE(script.find("echo VERDICT: %VERDICT%\r\n"), std::string_view::npos);

  // Both agent logs, the older (renamed when full) first.
  const std::size_t older = script.find("set \"TAIL_FILE=%TLS%\\agent.log.1\"\r\n");
  const std::size_t current = script.find("set \"TAIL_FILE=%TLS%\\agent.log\"\r\n");
  ASSERT_NE(older, std::string_view::npos);
  ASSERT_NE(current, std::string_view::npos);
  EXPECT_LT(older, current);
  EXPECT_NE(script.find("if exist \"%TLS%\\agent.log.1\" call :tail", older), std::string_view::npos);
}

TEST(DiagnoseScript, AgentPathsReadBackInAnyCodePage) {
  struct Case {
    std::string name;
    std::string tlsDir;
    std::string want;  // the TLS line, or "" for an error
  };
  const std::string local = "C:\\Users\\J\xc3\xb6rg\\AppData\\Local";
  const Case cases[] = {
      {"ASCII", "C:\\Users\\ann\\AppData\\Local\\marvek-print-agent",
       "set \"TLS=C:\\Users\\ann\\AppData\\Local\\marvek-print-agent\""},
      {"ampersand, percent and parenthesis", "C:\\Users\\Ben & Jo 100%PATH% (x)\\marvek-print-agent",
       "set \"TLS=C:\\Users\\Ben & Jo 100%%PATH%% (x)\\marvek-print-agent\""},
      // No short name off Windows: the folder cmd names for the installer's account.
      {"non-ASCII under LOCALAPPDATA", local + "\\marvek-print-agent", "set \"TLS=%LOCALAPPDATA%\\marvek-print-agent\""},
      {"non-ASCII elsewhere", "D:\\\xe6\x9d\x8e\\tls", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = agentPathsText("C:\\Program Files\\Marvek\\PrintAgent\\agent-paths.cmd", c.tlsDir,
                               "C:\\Windows\\Temp\\marvek-print-agent-install.log", local);
    ASSERT_EQ(text.ok(), !c.want.empty()) << (text.ok() ? *text : text.error().text());
    if (!text.ok()) continue;
    EXPECT_NE(text->find(c.want + "\r\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("set \"INSTALL_LOG=C:\\Windows\\Temp\\marvek-print-agent-install.log\"\r\n"),
              std::string::npos);
  }
}

TEST(DiagnoseScript, WriteReplacesAnEditedScript) {
  testsupport::TempDir dir;
  ASSERT_FALSE(base::writeFile(dir.file("diagnose.cmd"), "edited by hand\r\n" + std::string(5000, 'x'), 0644));
  ASSERT_FALSE(writeDiagnoseScript(dir.path()));
  auto written = base::readFile(dir.file("diagnose.cmd"));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, kDiagnoseScript);

  testsupport::TempDir fresh;
  ASSERT_FALSE(writeDiagnoseScript(fresh.path()));
  struct stat st {};
  ASSERT_EQ(stat(fresh.file("diagnose.cmd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);     // executable and writable for the owner
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);  // nothing beyond 0755 (the umask may take more)
}

TEST(DiagnoseScript, WriteIntoMissingFolderFails) {
  testsupport::TempDir dir;
  base::Error err = writeDiagnoseScript(dir.file("missing"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("diagnose.cmd"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace printagent::wininstall
