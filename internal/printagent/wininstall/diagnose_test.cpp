#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/wininstall/internal.h"
#include "tests/support/temp_dir.h"

namespace printagent::wininstall {
namespace {

TEST(DiagnoseScript, IsTheFixedAsciiTemplateWithLfLines) {
  const std::string_view script = kDiagnoseScript;
  EXPECT_EQ(script.size(), 1151u);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 64);
  EXPECT_EQ(script.back(), '\n');
  EXPECT_EQ(script.find('\r'), std::string_view::npos);
  EXPECT_TRUE(std::all_of(script.begin(), script.end(), [](char c) { return c > 0 && c < 0x7f; }));

  const std::vector<std::string> lines = base::split(script.substr(0, script.size() - 1), '\n');
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[0], "@echo off");
  EXPECT_EQ(lines[1], "setlocal");
  EXPECT_EQ(lines[2], "set \"EXE=%ProgramFiles%\\Marvek\\PrintAgent\\marvek-print.exe\"");
  EXPECT_EQ(lines[3], "set \"TLS=%LOCALAPPDATA%\\marvek-print-agent\"");
  EXPECT_EQ(lines[61], ":done");
  EXPECT_EQ(lines[62], "echo.");
  EXPECT_EQ(lines[63], "pause");

  // Each section heading, in order, and the commands that matter.
  const char* const inOrder[] = {
      "echo === Marvek Print Agent diagnose ===",
      "echo [1] Agent exe:",
      "  echo     MISSING: %EXE%",
      "  goto :done",
      "echo [2] TLS directory:",
      "  dir \"%TLS%\"",
      "echo [3] Version test:",
      "\"%EXE%\" -version",
      "echo     ERRORLEVEL=%ERRORLEVEL%",
      "echo [4] Starting agent (separate window)...",
      "taskkill /F /IM marvek-print.exe >nul 2>&1",
      "start \"MarvekPrintAgent\" \"%EXE%\" -bind 0.0.0.0 -tls-dir \"%TLS%\"",
      "timeout /t 5 /nobreak >nul",
      "echo [5] Process list:",
      "tasklist | findstr /i marvek",
      "if errorlevel 1 echo     marvek-print.exe NOT running",
      "echo [6] Port 9110:",
      "netstat -ano | findstr 9110",
      "if errorlevel 1 echo     nothing listening on 9110",
      "echo [7] agent.log:",
      "  type \"%TLS%\\agent.log\"",
      "  echo     no agent.log yet",
      "echo [8] boot.log:",
      "  type \"%TEMP%\\marvek-print-boot.log\"",
      "  echo     no boot.log yet",
  };
  auto at = lines.begin();
  for (const char* want : inOrder) {
    at = std::find(at, lines.end(), want);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << want;
  }
  // Sections 2 to 8 are preceded by an empty echo line.
  for (int section = 2; section <= 8; ++section) {
    const std::string prefix = base::strformat("echo [%d]", section);
    auto heading = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    ASSERT_NE(heading, lines.end());
    EXPECT_EQ(*(heading - 1), "echo.") << prefix;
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
