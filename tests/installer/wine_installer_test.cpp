// The cross-built installer under wine, with a display from xvfb-run for its
// message boxes. boxhelper.exe reads and closes the boxes; stand-ins for
// schtasks, taskkill, netsh and certutil (wine lacks or differs in them) come
// first on the wine PATH and record their arguments. Skipped when the
// Windows build is missing, except with CI=true.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/wininstall/internal.h"
#include "tests/support/ci.h"
#include "tests/wine/wine_support.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using winetest::ChildProcess;
using winetest::WinePrefix;

constexpr const char* kTitle = "Marvek Print Agent";

// Where scripts/build-windows builds: the installer, the agent it embeds and
// the test programs.
std::string windowsBuildDir() {
  if (const char* dir = std::getenv("MARVEK_WINDOWS_BUILD_DIR"); dir && *dir) return dir;
  return MARVEK_DEFAULT_WINDOWS_BUILD_DIR;
}
std::string buildFile(const std::string& name) { return windowsBuildDir() + "/" + name; }
const std::string kInstaller = "marvek-print-agent-1.0.0-setup.exe";
const std::string kEmptyInstaller = "marvek-print-agent-installer-empty.exe";

// Z: maps the Linux root in every wine prefix.
std::string windowsPath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

WinePrefix* prefix = nullptr;

class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    for (const std::string& name : {kInstaller, kEmptyInstaller, std::string("boxhelper.exe"),
                                    std::string("wine-stubs/certutil.exe"), std::string("marvek-print.exe")}) {
      if (!std::filesystem::exists(buildFile(name))) why = buildFile(name) + " is missing (scripts/build-windows)";
    }
    if (why.empty() && std::system("command -v wine >/dev/null 2>&1") != 0) why = "wine is not installed";
    if (why.empty() && !std::getenv("DISPLAY")) why = "no display (run under xvfb-run)";
    if (!why.empty()) {
      if (testsupport::requiredByCI()) FAIL() << why << " (CI=true: the wine tests must run)";
      std::printf("wine tests skipped: %s\n", why.c_str());
      GTEST_SKIP() << why;
    }
    try {
      prefix_ = std::make_unique<WinePrefix>(MARVEK_INSTALLER_WINE_PREFIX_DIR);
    } catch (const std::exception& e) {
      FAIL() << "cannot make a wine prefix: " << e.what();
    }
    prefix = prefix_.get();
    // The stand-ins come before wine's own programs.
    setenv("WINEPATH", windowsPath(buildFile("wine-stubs")).c_str(), 1);
  }
  void TearDown() override {
    prefix = nullptr;
    prefix_.reset();
  }

 private:
  std::unique_ptr<WinePrefix> prefix_;
};

// boxhelper.exe <args>: its output, or nullopt when it failed.
std::optional<std::string> boxhelper(Args args, std::chrono::seconds timeout = winetest::kWineTimeout) {
  const winetest::RunResult result =
      winetest::run(winetest::wineCommand(buildFile("boxhelper.exe"), std::move(args)), prefix->scratch(), timeout);
  if (result.status != 0) return std::nullopt;
  return result.out;
}

// Waits for the box whose text begins with prefix, returns its text and,
// when close is set, presses OK.
std::optional<std::string> box(const std::string& textPrefix, bool close, int timeoutMs) {
  return boxhelper({close ? "close" : "wait", kTitle, std::to_string(timeoutMs), textPrefix},
                   std::chrono::seconds(timeoutMs / 1000 + 60));
}

class WineInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prefix) GTEST_SKIP() << "no wine prefix";
    stubLog_ = prefix->scratch() + "/stub-calls.log";
    std::filesystem::remove(stubLog_);
    setenv("MARVEK_STUB_LOG", windowsPath(stubLog_).c_str(), 1);
  }

  std::unique_ptr<ChildProcess> start(const std::string& exe) {
    return std::make_unique<ChildProcess>(winetest::wineCommand(buildFile(exe), {}), prefix->scratch());
  }

  // The stand-ins' calls: program name, then the arguments.
  std::vector<Args> stubCalls() const {
    std::vector<Args> out;
    auto text = printagent::base::readFile(stubLog_);
    if (!text.ok()) return out;
    for (const std::string& line : printagent::base::split(*text, '\n')) {
      if (!line.empty()) out.push_back(printagent::base::split(line, '\x1f'));
    }
    return out;
  }

  std::string installLog() const {
    return prefix->unixPath(prefix->temp() + "\\marvek-print-agent-install.log");
  }

  std::string stubLog_;
};

TEST_F(WineInstallerTest, SecondInstallerWhileTheLockIsHeldShowsBusy) {
  ChildProcess holder(winetest::wineCommand(buildFile("boxhelper.exe"), {"hold-lock", "120000"}), prefix->scratch());
  for (int i = 0; i < 1500 && holder.out().find("held") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(holder.out().find("held"), std::string::npos) << holder.describe();

  const auto logBefore = printagent::base::readFile(installLog());
  auto installer = start(kInstaller);
  const auto text = box("", true, 90000);
  ASSERT_TRUE(text.has_value()) << installer->describe();
  EXPECT_EQ(*text, "Installation is already in progress.\r\n\r\nPlease wait for the other installer to finish.");
  EXPECT_EQ(installer->waitExit(winetest::kWineTimeout), 1) << installer->describe();
  const auto logAfter = printagent::base::readFile(installLog());
  EXPECT_EQ(logAfter.ok() ? *logAfter : "", logBefore.ok() ? *logBefore : "") << "a busy installer logs nothing";
  EXPECT_TRUE(stubCalls().empty()) << "a busy installer runs nothing";
  holder.kill();
}

TEST_F(WineInstallerTest, FailureBoxNamesTheLogAndNoWaitBoxFollowsIt) {
  auto installer = start(kEmptyInstaller);
  const auto text = box("Install failed:", false, 90000);
  ASSERT_TRUE(text.has_value()) << installer->describe();
  EXPECT_EQ(*text, "Install failed:\r\n\r\nagent binary is empty\r\n\r\nDetails were saved to:\r\n" + prefix->temp() +
                       "\\marvek-print-agent-install.log");
  // The install ended before the wait box's delay: it must not show up
  // beside the failure box.
  EXPECT_TRUE(boxhelper({"absent", kTitle, "1500", "Installing"}).has_value()) << "the wait box appeared";
  ASSERT_TRUE(box("Install failed:", true, 10000).has_value());
  EXPECT_EQ(installer->waitExit(winetest::kWineTimeout), 1) << installer->describe();

  // A later installer takes the lock normally.
  auto again = start(kEmptyInstaller);
  EXPECT_TRUE(box("Install failed:", true, 90000).has_value()) << again->describe();
  EXPECT_EQ(again->waitExit(winetest::kWineTimeout), 1);
}

TEST_F(WineInstallerTest, InstallsTheAgent) {
  const std::string programFiles = "C:\\Program Files";
  const std::string installDir = programFiles + "\\Marvek\\PrintAgent";
  const std::string exe = installDir + "\\marvek-print.exe";
  const std::string tlsDir = prefix->localAppData() + "\\marvek-print-agent";

  auto installer = start(kInstaller);
  // While it works, the wait box shows.
  const auto waitText = box("Installing", false, 60000);
  EXPECT_EQ(waitText.value_or(""),
            "Installing Marvek Print Agent...\r\n\r\nPlease wait 1-3 minutes.\r\n"
            "Windows Security (Antimalware) may use high CPU while scanning \xe2\x80\x94 this is normal.\r\n\r\n"
            "Do not double-click the installer again.");
  const auto result = box("!Installing", true, 300000);  // the final box
  ASSERT_TRUE(result.has_value()) << installer->describe();
  ASSERT_TRUE(result->starts_with("Marvek Print Agent installed successfully.")) << *result;
  EXPECT_EQ(installer->waitExit(winetest::kWineTimeout), 0) << installer->describe();

  const std::string lan = printagent::wininstall::firstLANIPv4();
  std::string want = "Marvek Print Agent installed successfully.\r\n\r\nLocal PC : https://127.0.0.1:9110\r\n";
  if (!lan.empty()) want += "LAN/iPad : https://" + lan + ":9110\r\niPad setup: https://" + lan + ":9110/setup\r\n";
  want += "\r\nFully quit Chrome/Edge, then test POS/Admin printers.\r\nInstall CA on iPad separately using the "
          "Setup page.\r\n\r\nIf printing fails later, run:\r\n" +
          installDir + "\\diagnose.cmd";
  EXPECT_EQ(*result, want);

  // The files under the prefix's Program Files.
  const auto installed = printagent::base::readFile(prefix->unixPath(exe));
  const auto built = printagent::base::readFile(buildFile("marvek-print.exe"));
  ASSERT_TRUE(installed.ok() && built.ok());
  EXPECT_TRUE(*installed == *built) << "the installed agent differs from the built one";
  EXPECT_EQ(printagent::base::readFile(prefix->unixPath(installDir + "\\start-agent.cmd")).value(),
            "@echo off\r\nstart \"MarvekPrintAgent\" /B \"" + exe + "\" -bind 0.0.0.0 -tls-dir \"" + tlsDir + "\"\r\n");
  EXPECT_EQ(printagent::base::readFile(prefix->unixPath(installDir + "\\diagnose.cmd")).value(),
            printagent::wininstall::kDiagnoseScript);

  // What the stand-ins were asked to do.
  const char* user = std::getenv("USER");  // wine's USERNAME is the Linux user's
  const std::vector<Args> calls = stubCalls();
  const std::vector<Args> want_calls = {
      {"schtasks", "/End", "/TN", "MarvekPrintAgent"},
      {"taskkill", "/F", "/IM", "marvek-print.exe"},
      {"certutil", "-addstore", "-f", "Root", tlsDir + "\\ca.pem"},
      {"schtasks", "/Create", "/TN", "MarvekPrintAgent", "/TR", installDir + "\\start-agent.cmd", "/SC", "ONLOGON",
       "/F", "/IT", "/RU", user ? user : "root"},
      {"taskkill", "/F", "/IM", "marvek-print.exe"},
      {"netsh", "advfirewall", "firewall", "add", "rule", "name=Marvek Print Agent", "dir=in", "action=allow",
       "program=" + exe, "enable=yes"},
  };
  EXPECT_EQ(calls, want_calls);

  // The install log: every step, the health check passed against wine's
  // root store.
  const auto logText = printagent::base::readFile(installLog());
  const std::string log = logText.ok() ? *logText : "";
  for (const char* step : {"install started", "health check passed", "firewall rule applied", "install finished"}) {
    EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
  }

  // The agent answers from Linux too, with the CA of the TLS directory.
  const std::string ca = prefix->unixPath(tlsDir + "\\ca.pem");
  EXPECT_TRUE(printagent::base::isRegularPath(ca));
  printagent::wininstall::HealthProbe probe;
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  setenv("SSL_CERT_DIR", (prefix->scratch() + "/no-certs").c_str(), 1);
  EXPECT_FALSE(printagent::wininstall::waitForAgentHealth(10s, probe)) << "agent does not answer on 127.0.0.1:9110";

  winetest::run(winetest::wineCommand(buildFile("wine-stubs/taskkill.exe"), {"/F", "/IM", "marvek-print.exe"}),
                prefix->scratch());
}

// The installer file itself: a windowed program whose only resource is the
// manifest, carrying the agent's bytes unchanged.
TEST(InstallerExecutable, CarriesOnlyTheManifestAndTheAgent) {
  if (!prefix) GTEST_SKIP() << "no Windows build";
  const std::string installer = buildFile(kInstaller);
  const winetest::RunResult resources =
      winetest::run({"x86_64-w64-mingw32-windres", "-i", installer, "-O", "rc"}, prefix->scratch());
  ASSERT_EQ(resources.status, 0) << resources.err;
  std::vector<std::string> entries;  // "<id> <type>" lines of the decompiled resources
  for (const std::string& line : printagent::base::split(resources.out, '\n')) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) entries.push_back(line);
  }
  EXPECT_EQ(entries, Args{"1 24 /* RT_MANIFEST */"}) << resources.out;
  EXPECT_NE(resources.out.find("LANGUAGE 9, 1"), std::string::npos) << resources.out;
  for (const char* part : {R"(<?xml version=""1.0"" encoding=""UTF-8"" standalone=""yes""?>)",
                           R"(<assembly xmlns=""urn:schemas-microsoft-com:asm.v1"" manifestVersion=""1.0"">)",
                           R"(<assemblyIdentity version=""1.0.0.0"" processorArchitecture=""amd64"" )"
                           R"(name=""Marvek.PrintAgent.Setup"" type=""win32""/>)",
                           R"(<description>Marvek Print Agent Setup</description>)",
                           R"(<trustInfo xmlns=""urn:schemas-microsoft-com:asm.v3"">)",
                           R"(<requestedExecutionLevel level=""requireAdministrator"" uiAccess=""false""/>)"}) {
    EXPECT_NE(resources.out.find(part), std::string::npos) << part;
  }

  const winetest::RunResult headers =
      winetest::run({"x86_64-w64-mingw32-objdump", "-p", installer}, prefix->scratch());
  EXPECT_NE(headers.out.find("(Windows GUI)"), std::string::npos) << "the installer must have no console";

  const auto image = printagent::base::readFile(installer);
  const auto agent = printagent::base::readFile(buildFile("marvek-print.exe"));
  ASSERT_TRUE(image.ok() && agent.ok());
  EXPECT_NE(image->find(*agent), std::string::npos) << "the agent's bytes are not inside the installer";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WineEnvironment);
  return RUN_ALL_TESTS();
}
