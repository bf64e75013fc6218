// The cross-built installer under wine, with a display from xvfb-run for its
// message boxes. boxhelper.exe reads and closes the boxes; the stand-ins in
// the prefix's system32 record what the installer runs. Skipped when the
// Windows build is missing, except with CI=true.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "printagent/base/asio.h"
#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/wininstall/internal.h"
#include "tests/installer/ca_fingerprint.h"
#include "tests/installer/wine_installer.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using printagent::net::io_context;
using printagent::tcp;
using printagent::net::ip::make_address_v4;
using winetest::buildFile;
using winetest::ChildProcess;
using winetest::windowsPath;

constexpr const char* kTitle = "Marvek Print Agent";
const std::string kInstaller = "marvek-print-agent-1.0.0-setup.exe";
const std::string kEmptyInstaller = "marvek-print-agent-installer-empty.exe";
const std::string kUnelevatedInstaller = "marvek-print-agent-installer-unelevated.exe";
const std::string kBusyText =
    "Installation is already in progress.\r\n\r\nPlease wait for the other installer to finish.";

winetest::WinePrefix& prefix() { return *winetest::installerPrefix(); }

// boxhelper.exe <args>: its output, or nullopt when it failed.
std::optional<std::string> boxhelper(Args args, std::chrono::seconds timeout = winetest::kWineTimeout) {
  const winetest::RunResult result = winetest::runWindows("boxhelper.exe", std::move(args), timeout);
  if (result.status != 0) return std::nullopt;
  return result.out;
}

// Waits for the box whose text begins with prefix, returns its text and,
// when close is set, presses OK.
std::optional<std::string> box(const std::string& textPrefix, bool close, int timeoutMs) {
  return boxhelper({close ? "close" : "wait", kTitle, std::to_string(timeoutMs), textPrefix},
                   std::chrono::seconds(timeoutMs / 1000 + 60));
}

// True when no box whose text begins with textPrefix shows within ms.
bool noBox(const std::string& textPrefix, int ms = 1500) {
  return boxhelper({"absent", kTitle, std::to_string(ms), textPrefix}).has_value();
}

class WineInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!winetest::installerPrefix()) GTEST_SKIP() << "no wine prefix";
    stubLog_ = prefix().scratch() + "/stub-calls.log";
    std::filesystem::remove(stubLog_);
    std::filesystem::remove(firewallRules());
    setenv("MARVEK_STUB_LOG", windowsPath(stubLog_).c_str(), 1);
  }

  std::unique_ptr<ChildProcess> start(const std::string& exe) {
    return std::make_unique<ChildProcess>(winetest::wineCommand(buildFile(exe), {}), prefix().scratch());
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

  // The netsh stand-in's rules, one name a line.
  std::string firewallRules() const { return stubLog_ + ".firewall"; }

  std::string installLog() const { return prefix().unixPath(prefix().temp() + "\\marvek-print-agent-install.log"); }
  std::string failureText(const std::string& error) const {
    return "Install failed:\r\n\r\n" + error + "\r\n\r\nDetails were saved to:\r\n" + prefix().temp() +
           "\\marvek-print-agent-install.log";
  }

  const std::string installDir_ = "C:\\Program Files\\Marvek\\PrintAgent";
  const std::string exe_ = installDir_ + "\\marvek-print.exe";
  std::string stubLog_;
};

TEST_F(WineInstallerTest, SecondInstallerWhileTheLockIsHeldShowsBusy) {
  ChildProcess holder(winetest::wineCommand(buildFile("boxhelper.exe"), {"hold-lock", "120000"}), prefix().scratch());
  for (int i = 0; i < 1500 && holder.out().find("held") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(holder.out().find("held"), std::string::npos) << holder.describe();

  const auto logBefore = printagent::base::readFile(installLog());
  auto installer = start(kInstaller);
  const auto text = box("", true, 90000);
  ASSERT_TRUE(text.has_value()) << installer->describe();
  EXPECT_EQ(*text, kBusyText);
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
  EXPECT_EQ(*text, failureText("agent binary is empty"));
  // The install ended before the wait box's delay: it must not show up
  // beside the failure box.
  EXPECT_TRUE(noBox("Installing")) << "the wait box appeared";
  ASSERT_TRUE(box("Install failed:", true, 10000).has_value());
  EXPECT_EQ(installer->waitExit(winetest::kWineTimeout), 1) << installer->describe();

  // A later installer takes the lock normally.
  auto again = start(kEmptyInstaller);
  EXPECT_TRUE(box("Install failed:", true, 90000).has_value()) << again->describe();
  EXPECT_EQ(again->waitExit(winetest::kWineTimeout), 1);
}

// A whole installation, with a second installer started while it runs and
// a firewall rule left by an earlier installation. The agent it starts
// keeps running for the failure cases below.
TEST_F(WineInstallerTest, InstallsTheAgent) {
  const std::string tlsDir = prefix().localAppData() + "\\marvek-print-agent";
  ASSERT_FALSE(printagent::base::writeFile(firewallRules(), "name=Marvek Print Agent\n", 0644));

  auto installer = start(kInstaller);
  // While it works, the wait box shows.
  const auto waitText = box("Installing", false, 60000);
  EXPECT_EQ(waitText.value_or(""),
            "Installing Marvek Print Agent...\r\n\r\nPlease wait 1-3 minutes.\r\n"
            "Windows Security (Antimalware) may use high CPU while scanning \xe2\x80\x94 this is normal.\r\n\r\n"
            "Do not double-click the installer again.");
  // A second installer meanwhile: its busy box must outlive the first
  // installer's wait box, which only the first may close.
  auto second = start(kInstaller);
  EXPECT_EQ(box("Installation is already", false, 90000).value_or(""), kBusyText) << second->describe();

  const auto result = box("Marvek Print Agent installed", true, 300000);  // the final box
  ASSERT_TRUE(result.has_value()) << installer->describe();
  EXPECT_TRUE(noBox("Installing")) << "the wait box stayed beside the final box";
  EXPECT_EQ(box("Installation is already", true, 5000).value_or(""), kBusyText)
      << "the other installer's box was closed";
  EXPECT_EQ(second->waitExit(winetest::kWineTimeout), 1) << second->describe();
  EXPECT_EQ(installer->waitExit(winetest::kWineTimeout), 0) << installer->describe();

  const std::string lan = printagent::wininstall::firstLANIPv4();
  std::string want = "Marvek Print Agent installed successfully.\r\n\r\nLocal PC : https://127.0.0.1:9110\r\n";
  if (!lan.empty()) want += "LAN/iPad : https://" + lan + ":9110\r\niPad setup: https://" + lan + ":9110/setup\r\n";
  const std::string fingerprint = installertest::fingerprintLine(prefix().unixPath(tlsDir + "\\ca.pem"));
  ASSERT_NE(fingerprint, "") << "openssl could not read the CA";
  want += fingerprint;
  want += "\r\nFully quit Chrome/Edge, then test POS/Admin printers.\r\nInstall CA on iPad separately using the "
          "Setup page.\r\n\r\nIf printing fails later, run:\r\n" +
          installDir_ + "\\diagnose.cmd";
  EXPECT_EQ(*result, want);

  // The files under the prefix's Program Files.
  const auto installed = printagent::base::readFile(prefix().unixPath(exe_));
  const auto built = printagent::base::readFile(buildFile("marvek-print.exe"));
  ASSERT_TRUE(installed.ok() && built.ok());
  EXPECT_TRUE(*installed == *built) << "the installed agent differs from the built one";
  EXPECT_FALSE(std::filesystem::exists(prefix().unixPath(exe_ + ".new")));
  EXPECT_FALSE(std::filesystem::exists(prefix().unixPath(exe_ + ".old")));
  EXPECT_EQ(printagent::base::readFile(prefix().unixPath(installDir_ + "\\start-agent.cmd")).value(),
            "@echo off\r\nstart \"MarvekPrintAgent\" /B \"" + exe_ + "\" -bind 0.0.0.0 -tls-dir \"" + tlsDir +
                "\"\r\n");
  EXPECT_EQ(printagent::base::readFile(prefix().unixPath(installDir_ + "\\diagnose.cmd")).value(),
            printagent::wininstall::kDiagnoseScript);

  // What the stand-ins were asked to do; the schtasks stand-in accepted
  // /TR only because the quoted script path names a file.
  const char* user = std::getenv("USER");  // wine's USERNAME is the Linux user's
  // The old agent is stopped only after the last step that can fail without it.
  const std::vector<Args> want_calls = {
      {"certutil", "-addstore", "-f", "Root", tlsDir + "\\ca.pem"},
      {"schtasks", "/Create", "/TN", "MarvekPrintAgent", "/TR", "\"" + installDir_ + "\\start-agent.cmd\"", "/SC",
       "ONLOGON", "/F", "/IT", "/RU", user ? user : "root"},
      {"schtasks", "/End", "/TN", "MarvekPrintAgent"},
      {"taskkill", "/F", "/IM", "marvek-print.exe"},
      {"taskkill", "/F", "/IM", "marvek-print.exe"},
      {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Marvek Print Agent"},
      {"netsh", "advfirewall", "firewall", "add", "rule", "name=Marvek Print Agent", "dir=in", "action=allow",
       "program=" + exe_, "enable=yes"},
  };
  EXPECT_EQ(stubCalls(), want_calls);
  EXPECT_EQ(testsupport::readWhole(firewallRules()), "name=Marvek Print Agent\n")
      << "exactly one rule after a reinstall";

  // The install log: every step, the health check passed against wine's
  // root store.
  const auto logText = printagent::base::readFile(installLog());
  const std::string log = logText.ok() ? *logText : "";
  for (const char* step : {"install started", "health check passed", "firewall rule applied", "install finished"}) {
    EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
  }

  // The agent answers from Linux too, with the CA of the TLS directory.
  const std::string ca = prefix().unixPath(tlsDir + "\\ca.pem");
  EXPECT_TRUE(printagent::base::isRegularPath(ca));
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  setenv("SSL_CERT_DIR", (prefix().scratch() + "/no-certs").c_str(), 1);
  EXPECT_FALSE(printagent::wininstall::awaitAgentHealth(10s)) << "agent does not answer on 127.0.0.1:9110";
}

// Installations that fail, over the agent the installation above left
// running: the box's text, and whether that agent still runs afterwards.
TEST_F(WineInstallerTest, FailurePathsSayWhyAndKeepTheAgentWhenTheyCan) {
  ASSERT_TRUE(std::filesystem::exists(prefix().unixPath(exe_))) << "needs the installation of InstallsTheAgent";
  const std::string agentLog = prefix().localAppData() + "\\marvek-print-agent\\agent.log";
  const std::string installDirUnix = prefix().unixPath(installDir_);
  std::optional<ChildProcess> holder;
  std::optional<tcp::acceptor> port;
  // A folder made immutable for the object's life.
  struct Immutable {
    explicit Immutable(std::string dir) : dir_(std::move(dir)) {
      EXPECT_EQ(std::system(("chattr +i '" + dir_ + "'").c_str()), 0);
    }
    ~Immutable() {
      if (std::system(("chattr -i '" + dir_ + "'").c_str()) != 0) ADD_FAILURE() << "chattr -i " << dir_;
    }
    std::string dir_;
  };
  std::optional<Immutable> readOnly;
  io_context io;
  auto startOldAgent = [&] {
    // The agent of an earlier installation, as its logon task starts it.
    ChildProcess agent(winetest::wineCommand("C:\\windows\\system32\\cmd.exe",
                                             {"/c", installDir_ + "\\start-agent.cmd"}),
                       prefix().scratch());
    agent.waitExit(winetest::kWineTimeout);
    ASSERT_FALSE(printagent::wininstall::awaitAgentHealth(60s)) << "the old agent does not answer";
  };

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> installer;  // the command that runs it
    std::string wantText;                // the whole box text, or its beginning when it ends in "..."
    bool oldAgentRuns;
  };
  const Case cases[] = {
      {"without administrator rights", [] {}, winetest::wineCommand(buildFile(kUnelevatedInstaller), {}),
       "Marvek Print Agent needs administrator rights to install.\r\n\r\n"
       "Right-click the installer and choose \"Run as administrator\".",
       true},
      {"agent file held open by another program",
       [&] {
         holder.emplace(winetest::wineCommand(buildFile("boxhelper.exe"), {"hold-file", exe_, "120000"}),
                        prefix().scratch());
         for (int i = 0; i < 1500 && holder->out().find("held") == std::string::npos; ++i) {
           std::this_thread::sleep_for(20ms);
         }
         ASSERT_NE(holder->out().find("held"), std::string::npos) << holder->describe();
       },
       winetest::wineCommand(buildFile(kInstaller), {}),
       failureText("activate agent: " + exe_ + " is in use by another program; close it and run the installer again"),
       true},
      // Immutable refuses new files even to root, who runs these tests.
      {"install folder not writable", [&] { readOnly.emplace(installDirUnix); },
       winetest::wineCommand(buildFile(kInstaller), {}),
       "Install failed:\r\n\r\nwrite agent: open " + exe_ + ".new: ...", true},
      // certutil prints in the OEM code page; the box shows UTF-8 letters.
      {"certutil refuses in French", [] { setenv("MARVEK_STUB_CERTUTIL", "refuse", 1); },
       winetest::wineCommand(buildFile(kInstaller), {}),
       failureText("install certificate failed: CertUtil: -addstore : la commande a \xc3\xa9" "chou\xc3\xa9. "
                   "Acc\xc3\xa8s refus\xc3\xa9.: CertUtil: -addstore : la commande a \xc3\xa9" "chou\xc3\xa9. "
                   "Acc\xc3\xa8s refus\xc3\xa9.: exit status 5"),
       true},
      {"another program holds port 9110",
       [&] {
         winetest::killAgents();
         port.emplace(io, tcp::endpoint(make_address_v4("0.0.0.0"), 9110));
       },
       winetest::wineCommand(buildFile(kInstaller), {}),
       failureText("the agent stopped before it answered on https://127.0.0.1:9110 (exit status 1); another program "
                   "may be using port 9110\r\n\r\nCheck log: " +
                   agentLog),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOldAgent();
    std::filesystem::remove(stubLog_);
    c.arrange();
    const auto started = std::chrono::steady_clock::now();
    ChildProcess installer(c.installer, prefix().scratch());
    const std::string head = c.wantText.ends_with("...") ? c.wantText.substr(0, c.wantText.size() - 3) : c.wantText;
    const auto text = box(head.substr(0, head.find('\r')), true, 120000);
    EXPECT_TRUE(text.has_value()) << installer.describe();
    if (!text) {
      installer.kill();
    } else if (c.wantText.ends_with("...")) {
      EXPECT_TRUE(text->starts_with(head)) << *text;
    } else {
      EXPECT_EQ(*text, c.wantText);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s) << "the failure took the whole health wait";
    EXPECT_EQ(installer.waitExit(winetest::kWineTimeout), 1) << installer.describe();
    EXPECT_TRUE(noBox("", 500)) << "a box stayed open";
    EXPECT_FALSE(std::filesystem::exists(prefix().unixPath(exe_ + ".new"))) << "a staging file stayed";
    // The old agent still answers, or nothing does.
    const bool answers = !printagent::wininstall::awaitAgentHealth(c.oldAgentRuns ? 10s : 1s);
    EXPECT_EQ(answers, c.oldAgentRuns);
    if (c.oldAgentRuns) {
      for (const Args& call : stubCalls()) {
        EXPECT_TRUE(call[0] != "taskkill" && !(call[0] == "schtasks" && call[1] == "/End"))
            << "the old agent was stopped: " << call[0] << " " << call[1];
      }
    }
    // The install log ends with why it failed, when the installer got to it.
    const std::string log = testsupport::readWhole(installLog());
    if (c.wantText.starts_with("Install failed:")) {
      const std::string error = head.substr(std::string("Install failed:\r\n\r\n").size());
      const std::string cause = error.substr(0, error.find("\r\n"));
      EXPECT_NE(log.find("install failed: " + cause), std::string::npos) << log;
    }

    holder.reset();
    port.reset();
    readOnly.reset();
    unsetenv("MARVEK_STUB_CERTUTIL");
  }
  winetest::killAgents();
}

// The start script as the logon task runs it: through wine's own cmd, for
// user folders whose names cmd could misread. Each time the agent must
// start with the installer's TLS folder, whatever the letters in its path.
TEST_F(WineInstallerTest, StartScriptStartsTheAgentWithTheTlsFolder) {
  winetest::killAgents();
  const struct {
    const char* name;
    std::string user;
  } cases[] = {
      {"ASCII", "ann"},
      {"a space", "Ann Lee"},
      {"German letters", "J\xc3\xb6rg"},
      {"a Chinese name", "\xe6\x9d\x8e"},
      {"percent signs", "50%off%USERNAME%"},
      {"ampersand and parenthesis", "R&D (shop)"},
  };
  const auto agent = printagent::base::readFile(buildFile("marvek-print.exe"));
  ASSERT_TRUE(agent.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The profile and, to show the agent's own path too, the install folder
    // under it.
    const std::string profile = "C:\\users\\" + c.user;
    const std::string localAppData = profile + "\\AppData\\Local";
    const std::string installDir = profile + "\\Programs\\Marvek\\PrintAgent";
    const std::string tlsDir = localAppData + "\\marvek-print-agent";
    const std::string script = installDir + "\\start-agent.cmd";
    ASSERT_FALSE(printagent::base::makeDirs(prefix().unixPath(installDir), 0755));
    ASSERT_FALSE(printagent::base::makeDirs(prefix().unixPath(localAppData), 0755));
    ASSERT_FALSE(printagent::base::writeFile(prefix().unixPath(installDir + "\\marvek-print.exe"), *agent, 0755));
    auto text =
        printagent::wininstall::startScriptText(script, installDir + "\\marvek-print.exe", tlsDir, localAppData);
    ASSERT_TRUE(text.ok()) << text.error().text();
    ASSERT_FALSE(printagent::base::writeFile(prefix().unixPath(script), *text, 0755));

    const winetest::RunResult ran = winetest::runWindows("runscript.exe", {script, "LOCALAPPDATA=" + localAppData});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;

    const std::string log = prefix().unixPath(tlsDir + "\\agent.log");
    std::string starting;
    for (int i = 0; i < 600 && starting.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      for (const std::string& line : printagent::base::split(testsupport::readWhole(log), '\n')) {
        if (line.find("] starting v") != std::string::npos) starting = line;
      }
    }
    EXPECT_NE(starting.find("\"-tls-dir\" " + printagent::base::quote(tlsDir) + "]"), std::string::npos)
        << "script:\n" << *text << "\nlog line: " << starting;
    winetest::killAgents();
  }
}

// diagnose.cmd as wine's cmd runs it, for an installation whose account is
// "Ben & Jo (shop)": run by that account or by another one, with the
// agent serving or not. It must echo the paths whole, give one verdict, and
// never start or stop an agent that serves another account's folder.
// Wine has no curl.exe and its netstat lists no listening socket, so the
// prefix gets the stand-in that asks the agent as the real curl does.
TEST_F(WineInstallerTest, DiagnoseGivesAVerdictAndLeavesOtherAccountsAlone) {
  winetest::killAgents();
  const std::filesystem::path curl = prefix().unixPath("C:\\windows\\system32\\curl.exe");
  std::filesystem::copy_file(buildFile("wine-stubs/curl.exe"), curl, std::filesystem::copy_options::overwrite_existing);
  struct RemoveCurl {
    std::filesystem::path path;
    ~RemoveCurl() { std::filesystem::remove(path); }
  } removeCurl{curl};
  // Wine's cmd expands a % inside a variable's value once more, which
  // Windows' cmd never does, so a profile with % is checked by the unit test
  // of agent-paths.cmd only.
  const std::string profile = "C:\\users\\Ben & Jo (shop)";
  const std::string localAppData = profile + "\\AppData\\Local";
  const std::string tlsDir = localAppData + "\\marvek-print-agent";
  const std::string installDir = "C:\\diagnose-test\\PrintAgent";
  const std::string installLog = profile + "\\Temp\\marvek-print-agent-install.log";
  const std::string other = "C:\\users\\other\\AppData\\Local";
  const auto agent = printagent::base::readFile(buildFile("marvek-print.exe"));
  ASSERT_TRUE(agent.ok());
  for (const std::string& dir : {installDir, localAppData, profile + "\\Temp", other}) {
    ASSERT_FALSE(printagent::base::makeDirs(prefix().unixPath(dir), 0755));
  }
  ASSERT_FALSE(printagent::base::writeFile(prefix().unixPath(installDir + "\\marvek-print.exe"), *agent, 0755));
  ASSERT_FALSE(printagent::base::writeFile(prefix().unixPath(installDir + "\\diagnose.cmd"),
                                           printagent::wininstall::kDiagnoseScript, 0755));
  auto paths = printagent::wininstall::agentPathsText(installDir + "\\agent-paths.cmd", tlsDir, installLog, localAppData);
  ASSERT_TRUE(paths.ok()) << paths.error().text();
  ASSERT_FALSE(printagent::base::writeFile(prefix().unixPath(installDir + "\\agent-paths.cmd"), *paths, 0644));
  ASSERT_FALSE(printagent::base::writeFile(prefix().unixPath(installLog),
                                           "2026-01-01 10:00:00 install started\n"
                                           "2026-01-01 10:00:05 install failed: install certificate failed: no\n",
                                           0644));
  // The account's CA, as the installer made it, and in the root store.
  const winetest::RunResult made = winetest::runWindows(
      "marvek-print.exe", {"-tls-dir", tlsDir, "-no-tls", "-install-cert"});
  ASSERT_EQ(made.status, 1) << made.err;
  const std::string ca = prefix().unixPath(tlsDir + "\\ca.pem");
  const std::string caBefore = testsupport::readWhole(ca);
  ASSERT_FALSE(caBefore.empty());
  ASSERT_EQ(winetest::runWindows("wine-stubs/certutil.exe", {"-addstore", "-f", "Root", tlsDir + "\\ca.pem"}).status, 0);
  // The task and the rule, as the stand-ins keep them.
  ASSERT_FALSE(printagent::base::writeFile(stubLog_ + ".tasks", "MarvekPrintAgent\n", 0644));
  ASSERT_FALSE(printagent::base::writeFile(firewallRules(), "name=Marvek Print Agent\n", 0644));
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  setenv("SSL_CERT_DIR", (prefix().scratch() + "/no-certs").c_str(), 1);
  auto answers = [] { return !printagent::wininstall::awaitAgentHealth(1s); };

  std::optional<ChildProcess> serving;
  auto startAgent = [&] {
    serving.emplace(winetest::wineCommand(buildFile("marvek-print.exe"), {"-bind", "0.0.0.0", "-tls-dir", tlsDir}),
                    prefix().scratch());
    ASSERT_FALSE(printagent::wininstall::awaitAgentHealth(90s)) << serving->describe();
  };

  struct Case {
    std::string name;
    std::string runnerLocalAppData;
    bool agentRuns;        // before the script
    std::function<void()> arrange;
    bool answersAfter;
    std::vector<std::string> wantOutput;  // lines or parts the output must hold
  };
  const std::string quotedTls = "\"" + tlsDir + "\"";
  const Case cases[] = {
      {"another account, agent serving", other, true, [] {}, true,
       {"    " + quotedTls, "This folder belongs to another account; this script will not start or stop its agent.",
        "    OK: \"" + installDir + "\\marvek-print.exe\"", "install failed: install certificate failed: no",
        "VERDICT: OK: the agent runs and is trusted."}},
      {"another account, agent down", other, false, [] {}, false,
       {"The agent does not answer; it belongs to another account: not starting it.",
        "VERDICT: The agent is not running."}},
      {"the account itself, task missing", localAppData, true,
       [&] { std::filesystem::remove(stubLog_ + ".tasks"); }, true,
       {"[5] Logon task MarvekPrintAgent:", "    MISSING: the agent will not start at the next logon",
        "VERDICT: The logon task is missing. Run the installer again."}},
      {"the account itself, firewall rule missing", localAppData, true,
       [&] { std::filesystem::remove(firewallRules()); }, true,
       {"VERDICT: The firewall rule is missing, so tablets cannot print. Run the installer again."}},
      {"the account itself, agent down: started again", localAppData, false, [] {}, true,
       {"The agent does not answer; starting it in a window of its own..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winetest::killAgents();
    serving.reset();
    ASSERT_FALSE(printagent::base::writeFile(stubLog_ + ".tasks", "MarvekPrintAgent\n", 0644));
    ASSERT_FALSE(printagent::base::writeFile(firewallRules(), "name=Marvek Print Agent\n", 0644));
    c.arrange();
    if (c.agentRuns) {
      ASSERT_NO_FATAL_FAILURE(startAgent());
    }

    const winetest::RunResult ran = winetest::runWindows(
        "runscript.exe", {installDir + "\\diagnose.cmd", "LOCALAPPDATA=" + c.runnerLocalAppData,
                          "TEMP=" + c.runnerLocalAppData + "\\Temp"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    for (const std::string& part : c.wantOutput) EXPECT_NE(ran.out.find(part), std::string::npos) << part << "\n" << ran.out;
    std::size_t verdicts = 0;
    for (const std::string& line : printagent::base::split(ran.out, '\n')) verdicts += line.starts_with("VERDICT: ");
    EXPECT_EQ(verdicts, 1u) << ran.out;

    bool up = answers();
    for (int i = 0; i < 60 && c.answersAfter && !up; ++i) up = answers();  // a start takes a while under wine
    EXPECT_EQ(up, c.answersAfter) << ran.out;
    if (c.agentRuns) {
      EXPECT_TRUE(serving->running()) << "the serving agent was stopped";
    }
    EXPECT_EQ(testsupport::readWhole(ca), caBefore) << "the CA was replaced";
    EXPECT_FALSE(std::filesystem::exists(prefix().unixPath(other + "\\marvek-print-agent\\ca.pem")))
        << "a CA was made for the other account";
  }
  winetest::killAgents();
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST(InstallerExecutable, CarriesOnlyTheManifestAndTheAgent) {
  if (!winetest::installerPrefix()) GTEST_SKIP() << "no Windows build";
  const std::string installer = buildFile(kInstaller);
  const winetest::RunResult resources =
      winetest::run({"x86_64-w64-mingw32-windres", "-i", installer, "-O", "rc"}, prefix().scratch());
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
      winetest::run({"x86_64-w64-mingw32-objdump", "-p", installer}, prefix().scratch());
  EXPECT_NE(headers.out.find("(Windows GUI)"), std::string::npos) << "the installer must have no console";

  const auto image = printagent::base::readFile(installer);
  const auto agent = printagent::base::readFile(buildFile("marvek-print.exe"));
  ASSERT_TRUE(image.ok() && agent.ok());
  EXPECT_NE(image->find(*agent), std::string::npos) << "the agent's bytes are not inside the installer";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
