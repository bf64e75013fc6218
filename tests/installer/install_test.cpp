// The whole install procedure on Linux with the real agent: stub system
// commands first on PATH record what the installer runs, and the test runs in
// network and mount namespaces of its own, so the machine's LAN address is
// one the test chose and the system CA folder is a private one. The agent
// started by the installer listens on 127.0.0.1:9110 inside the namespace.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <regex>
#include <thread>

#include "printagent/base/asio.h"
#include "printagent/base/files.h"
#include "printagent/base/process.h"
#include "printagent/base/strings.h"
#include "printagent/wininstall/install.h"
#include "printagent/wininstall/internal.h"
#include "tests/installer/ca_fingerprint.h"
#include "tests/installer/stub_commands.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace printagent::wininstall {
namespace {

using namespace std::chrono_literals;
using installertest::Call;
using installertest::ScopedEnv;
using installertest::StubCommands;
using Args = std::vector<std::string>;

constexpr const char* kLanAddress = "192.0.2.10";  // documentation range; never dialled
constexpr const char* kMachineCADir = "/usr/local/share/ca-certificates";
constexpr const char* kMachineCAFile = "/usr/local/share/ca-certificates/marvek-print-agent-ca.crt";
const std::string kMachineSuccess =
    "Local CA installed to Local Machine Trusted Root. Restart Chrome/Edge, then open https://127.0.0.1:9110/health";

// Network and mount namespaces for this process: only loopback plus the
// interfaces the test adds, and an empty private /usr/local/share.
std::string enterPrivateNamespaces() {
  if (geteuid() != 0) return "needs root for network and mount namespaces";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make mounts private: ") + std::strerror(errno);
  }
  if (mount("tmpfs", "/usr/local/share", "tmpfs", 0, "mode=0755") != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  if (base::Error err = base::makeDirs(kMachineCADir, 0755)) return err.text();
  if (auto run = base::runCommand("ip", {"link", "set", "lo", "up"}); run.error) return "ip link set lo up: " + run.output;
  // A dummy interface where the kernel has them, else a bridge without ports.
  if (!base::runCommand("ip", {"link", "add", "lan0", "type", "dummy"}).error) return {};
  if (auto run = base::runCommand("ip", {"link", "add", "lan0", "type", "bridge"}); run.error) {
    return "ip link add lan0: " + run.output;
  }
  return {};
}

void setLanAddress(bool present) {
  const Args args = present ? Args{"addr", "add", std::string(kLanAddress) + "/24", "dev", "lan0"}
                            : Args{"addr", "flush", "dev", "lan0"};
  ASSERT_FALSE(base::runCommand("ip", args).error);
  ASSERT_FALSE(base::runCommand("ip", {"link", "set", "lan0", present ? "up" : "down"}).error);
}

// Processes whose executable is the given file (also after it was replaced).
std::vector<pid_t> processesRunning(const std::string& exe) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    char target[4096];
    const ssize_t n = readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<std::size_t>(n));
    if (path == exe || path == exe + " (deleted)") out.push_back(pid);
  }
  closedir(proc);
  return out;
}

void killAgents(const std::string& exe) {
  for (pid_t pid : processesRunning(exe)) kill(pid, SIGKILL);
  for (int i = 0; i < 100 && !processesRunning(exe).empty(); ++i) std::this_thread::sleep_for(20ms);
}

// One GET of /health, verified against the given CA for 127.0.0.1, with the
// certificate the agent presented.
struct HealthFetch {
  unsigned status = 0;
  std::string body;
  std::string certDER;
  std::vector<std::string> certIPs;
  std::string error;
};

HealthFetch fetchHealth(const std::string& caFile) {
  HealthFetch out;
  try {
    net::io_context io;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(caFile);
    tls.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<tcp::socket> stream(io, tls);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    stream.next_layer().connect(testsupport::loopback(9110));
    stream.handshake(ssl::stream_base::client);

    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    out.certDER.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_IPADD || ASN1_STRING_length(name->d.ip) != 4) continue;
      const unsigned char* ip = ASN1_STRING_get0_data(name->d.ip);
      out.certIPs.push_back(base::strformat("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]));
    }
    GENERAL_NAMES_free(names);
    X509_free(cert);

    http::request<http::empty_body> request(http::verb::get, "/health", 11);
    request.set(http::field::host, "127.0.0.1:9110");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    out.status = response.result_int();
    out.body = response.body();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

std::string pemFileDER(const std::string& path) {
  std::string der;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
      unsigned char* buf = nullptr;
      const int len = i2d_X509(cert, &buf);
      der.assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
      OPENSSL_free(buf);
      X509_free(cert);
    }
    std::fclose(f);
  }
  return der;
}

// The install log's messages, after checking each line's timestamp.
std::vector<std::string> logMessages(const std::string& path) {
  auto text = base::readFile(path);
  if (!text.ok()) return {};
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (const std::string& line : base::split(*text, '\n')) {
    if (line.empty()) continue;
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    out.push_back(line.substr(20));
  }
  EXPECT_TRUE(text->empty() || text->back() == '\n');
  return out;
}

std::vector<std::string> programs(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& call : calls) out.push_back(call.program);
  return out;
}

// A machine as the installer sees it: Program Files, LOCALAPPDATA, the temp
// folder and the trusted roots all inside a temp folder, the system
// commands replaced by recording stubs.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = enterPrivateNamespaces();
    if (!failure.empty()) GTEST_SKIP() << "private namespaces unavailable: " << failure;
    ASSERT_FALSE(base::makeDirs(dir_.file("temp"), 0755));
    ASSERT_FALSE(base::makeDirs(dir_.file("home"), 0755));
    ASSERT_FALSE(base::writeFile(roots_, "", 0644));
    env_.emplace_back("ProgramFiles", programFiles_);
    env_.emplace_back("LOCALAPPDATA", localAppData_);
    env_.emplace_back("TMP", dir_.file("temp"));
    env_.emplace_back("TMPDIR", dir_.file("temp"));
    env_.emplace_back("HOME", dir_.file("home"));
    env_.emplace_back("USERNAME", std::nullopt);
    env_.emplace_back("SSL_CERT_FILE", roots_);
    env_.emplace_back("SSL_CERT_DIR", dir_.file("no-cert-dir"));
    env_.emplace_back("AGENT_EXE", exe_);
    addStubs();
  }

  void TearDown() override {
    killAgents(exe_);
    killAgents(exe_ + ".old");  // an agent whose file a failed update moved aside
  }

  // Each trust-store tool adds the CA to the bundle OpenSSL reads, as the
  // real store would make it trusted; taskkill ends only this test's agents.
  //
  // schtasks reads the program of /TR as Task Scheduler does: the quoted
  // first word, or everything up to the first space. netsh keeps its rules
  // in a file, one name a line.
  void addStubs() {
    stubs_.add("schtasks", R"sh(tr=; prev=
for a in "$@"; do [ "$prev" = /TR ] && tr=$a; prev=$a; done
if [ "$1" = /Create ]; then
  case "$tr" in
    \"*) prog=${tr#\"}; prog=${prog%%\"*} ;;
    *) prog=${tr%% *} ;;
  esac
  [ -f "$prog" ] || { echo "ERROR: The system cannot find the file specified ($prog)."; exit 1; }
fi
echo 'SUCCESS: done.')sh");
    stubs_.add("netsh", "rules=" + firewallRules_ + R"sh(; touch "$rules"
case "$3" in
  add) printf '%s\n' "$5" >> "$rules"; echo 'Ok.' ;;
  delete) grep -qxF "$5" "$rules" || { echo; echo 'No rules match the specified criteria.'; exit 1; }
          grep -vxF "$5" "$rules" > "$rules.tmp"; mv "$rules.tmp" "$rules"; echo 'Ok.' ;;
esac)sh");
    stubs_.add("update-ca-certificates", std::string("cat ") + kMachineCAFile + " >> \"$SSL_CERT_FILE\"");
    stubs_.add("certutil",
               "while [ $# -gt 0 ]; do [ \"$1\" = -i ] && cat \"$2\" >> \"$SSL_CERT_FILE\"; shift; done");
    stubs_.add("taskkill", R"sh(killed=0
for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$AGENT_EXE*" 2>/dev/null); do
  pid=${exe#/proc/}
  kill -9 "${pid%/exe}" && killed=1
done
[ $killed = 1 ] || { echo 'ERROR: The process "marvek-print.exe" not found.'; exit 128; })sh");
  }

  static std::string agentBytes() {
    auto bytes = base::readFile(MARVEK_AGENT_PATH);
    EXPECT_TRUE(bytes.ok()) << bytes.error().text();
    return bytes.ok() ? *bytes : std::string();
  }

  std::string expectedSuccess(const std::string& lan) const {
    std::string text = "Marvek Print Agent installed successfully.\r\n\r\nLocal PC : https://127.0.0.1:9110\r\n";
    if (!lan.empty()) {
      text += "LAN/iPad : https://" + lan + ":9110\r\niPad setup: https://" + lan + ":9110/setup\r\n";
    }
    const std::string fingerprint = installertest::fingerprintLine(tlsDir_ + "/ca.pem");
    EXPECT_NE(fingerprint, "") << "openssl could not read the CA";
    return text + fingerprint +
           "\r\nFully quit Chrome/Edge, then test POS/Admin printers.\r\n"
           "Install CA on iPad separately using the Setup page.\r\n"
           "\r\nIf printing fails later, run:\r\n" +
           installDir_ + "/diagnose.cmd";
  }

  std::vector<std::string> successLog() const {
    return {"install started",
            "wrote agent bytes to " + exe_ + ".new",
            "activated agent at " + exe_,
            "wrote start script " + installDir_ + "/start-agent.cmd",
            "generated TLS cert in " + tlsDir_,
            "installed CA: " + kMachineSuccess,
            "registered logon task",
            "stopped existing agent if any",
            "launched agent process",
            "health check passed",
            "firewall rule applied",
            "install finished"};
  }

  Args createTaskArgs() const {
    return {"/Create", "/TN", "MarvekPrintAgent", "/TR", "\"" + installDir_ + "/start-agent.cmd\"", "/SC", "ONLOGON",
            "/F",      "/IT"};
  }

  testsupport::TempDir dir_;
  const std::string programFiles_ = dir_.file("Program Files");
  const std::string localAppData_ = dir_.file("Local AppData");
  const std::string installDir_ = programFiles_ + "/Marvek/PrintAgent";
  const std::string exe_ = installDir_ + "/marvek-print.exe";
  const std::string tlsDir_ = localAppData_ + "/marvek-print-agent";
  const std::string roots_ = dir_.file("roots.pem");
  const std::string logPath_ = dir_.file("temp/marvek-print-agent-install.log");
  const std::string firewallRules_ = dir_.file("firewall-rules");
  std::list<ScopedEnv> env_;  // not movable, so a list
  StubCommands stubs_{dir_.path()};
};

TEST_F(InstallTest, InstallsAndUpdatesWithTheRealAgent) {
  const std::string bytes = agentBytes();
  ASSERT_FALSE(bytes.empty());
  const Args killArgs = {"/F", "/IM", "marvek-print.exe"};
  const Args firewallArgs = {"advfirewall", "firewall", "add", "rule", "name=Marvek Print Agent", "dir=in",
                             "action=allow", "program=" + exe_, "enable=yes"};
  const Args deleteRuleArgs = {"advfirewall", "firewall", "delete", "rule", "name=Marvek Print Agent"};

  // First installation, on a machine with a LAN address and no USERNAME.
  setLanAddress(true);
  ASSERT_EQ(firstLANIPv4(), kLanAddress);
  base::Result<std::string> first = Install(bytes);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, expectedSuccess(kLanAddress));
  EXPECT_EQ(logMessages(logPath_), successLog());

  const std::vector<Call> calls = stubs_.calls();
  // Nothing is stopped before the last step that can fail without it.
  EXPECT_EQ(programs(calls),
            (Args{"update-ca-certificates", "schtasks", "schtasks", "taskkill", "taskkill", "netsh", "netsh"}));
  if (calls.size() == 7) {
    EXPECT_EQ(calls[1].args, createTaskArgs());
    EXPECT_EQ(calls[2].args, (Args{"/End", "/TN", "MarvekPrintAgent"}));
    EXPECT_EQ(calls[3].args, killArgs);
    EXPECT_EQ(calls[4].args, killArgs);
    EXPECT_EQ(calls[5].args, deleteRuleArgs);
    EXPECT_EQ(calls[6].args, firewallArgs);
  }

  // What it left on disk.
  EXPECT_EQ(base::readFile(exe_).value(), bytes);
  EXPECT_FALSE(base::isRegularPath(exe_ + ".new"));
  EXPECT_EQ(base::readFile(installDir_ + "/start-agent.cmd").value(),
            "@echo off\r\nstart \"MarvekPrintAgent\" /B \"" + exe_ + "\" -bind 0.0.0.0 -tls-dir \"" + tlsDir_ +
                "\"\r\n");
  const std::string diagnose = base::readFile(installDir_ + "/diagnose.cmd").value();
  EXPECT_EQ(diagnose, kDiagnoseScript);
  // diagnose.cmd finds the installing account's folders here.
  EXPECT_EQ(base::readFile(installDir_ + "/agent-paths.cmd").value(),
            "@rem The installing account's folders, for diagnose.cmd; written by the installer.\r\n"
            "set \"TLS=" + tlsDir_ + "\"\r\nset \"INSTALL_LOG=" + logPath_ + "\"\r\n");
  for (const char* name : {"ca.pem", "ca-key.pem", "cert.pem", "key.pem"}) {
    EXPECT_TRUE(base::isRegularPath(tlsDir_ + "/" + name)) << name;
  }

  // The agent answers on 127.0.0.1:9110 with the new certificate, which
  // names the LAN address, trusted through the new CA.
  HealthFetch health = fetchHealth(tlsDir_ + "/ca.pem");
  ASSERT_EQ(health.error, "");
  EXPECT_EQ(health.status, 200u);
  EXPECT_NE(health.body.find("\"ok\""), std::string::npos) << health.body;
  EXPECT_EQ(health.certDER, pemFileDER(tlsDir_ + "/cert.pem"));
  EXPECT_EQ(health.certIPs, (Args{"127.0.0.1", kLanAddress}));
  const auto firstAgents = processesRunning(exe_);
  EXPECT_EQ(firstAgents.size(), 2u) << "the watchdog and the agent it serves through";

  // Second run over the running installation: no LAN address now, a user
  // name to run the task as, and a diagnose script someone edited.
  setLanAddress(false);
  ASSERT_EQ(firstLANIPv4(), "");
  ScopedEnv user("USERNAME", "  Ann Lee ");
  ASSERT_FALSE(base::writeFile(installDir_ + "/diagnose.cmd", "@echo edited\r\n", 0755));
  const std::string caBefore = base::readFile(tlsDir_ + "/ca.pem").value();
  const std::string certBefore = base::readFile(tlsDir_ + "/cert.pem").value();
  stubs_.clear();

  base::Result<std::string> second = Install(bytes);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, expectedSuccess(""));
  std::vector<std::string> bothRuns = successLog();
  for (const std::string& line : successLog()) bothRuns.push_back(line);
  EXPECT_EQ(logMessages(logPath_), bothRuns);

  Args createAsUser = createTaskArgs();
  createAsUser.insert(createAsUser.end(), {"/RU", "Ann Lee"});
  EXPECT_EQ(stubs_.calls("schtasks"), (std::vector<Args>{createAsUser, {"/End", "/TN", "MarvekPrintAgent"}}));
  EXPECT_EQ(stubs_.calls("netsh"), (std::vector<Args>{deleteRuleArgs, firewallArgs}));
  EXPECT_EQ(base::readFile(firewallRules_).value(), "name=Marvek Print Agent\n") << "one rule after a reinstall";
  EXPECT_EQ(base::readFile(installDir_ + "/diagnose.cmd").value(), kDiagnoseScript);
  EXPECT_EQ(base::readFile(exe_).value(), bytes);
  EXPECT_FALSE(base::isRegularPath(exe_ + ".new"));
  EXPECT_EQ(base::readFile(tlsDir_ + "/ca.pem").value(), caBefore) << "the CA must be kept";
  EXPECT_NE(base::readFile(tlsDir_ + "/cert.pem").value(), certBefore) << "a new server certificate";

  // The old agent was stopped; the new one serves the new certificate.
  health = fetchHealth(tlsDir_ + "/ca.pem");
  ASSERT_EQ(health.error, "");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.certDER, pemFileDER(tlsDir_ + "/cert.pem"));
  EXPECT_EQ(health.certIPs, Args{"127.0.0.1"});
  const auto secondAgents = processesRunning(exe_);
  ASSERT_EQ(secondAgents.size(), 2u);
  EXPECT_NE(secondAgents, firstAgents);
  EXPECT_FALSE(base::isRegularPath(exe_ + ".old")) << "the old agent's file goes once it has stopped";

  // A third run that cannot move the agent's file aside (a folder in the
  // way stands for a file another program holds open) changes nothing: the
  // running agent is not stopped and no staging file stays.
  ASSERT_FALSE(base::makeDirs(exe_ + ".old/held", 0755));
  stubs_.clear();
  base::Result<std::string> third = Install(bytes);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().text(),
            "activate agent: " + exe_ + " is in use by another program; close it and run the installer again");
  EXPECT_EQ(processesRunning(exe_), secondAgents);
  EXPECT_TRUE(stubs_.calls().empty()) << "nothing was stopped";
  EXPECT_FALSE(base::isRegularPath(exe_ + ".new"));
  EXPECT_EQ(fetchHealth(tlsDir_ + "/ca.pem").status, 200u);
  std::filesystem::remove_all(exe_ + ".old");

  // A fourth whose trust step is refused: the running agent keeps serving,
  // and the install log says why the installation failed.
  stubs_.add("update-ca-certificates", "echo 'machine store says no'", 1);
  stubs_.add("certutil", "echo 'user store says no'", 2);
  stubs_.clear();
  base::Result<std::string> fourth = Install(bytes);
  ASSERT_FALSE(fourth.ok());
  // The running agent's file was moved aside for the new one.
  EXPECT_EQ(processesRunning(exe_ + ".old"), secondAgents);
  EXPECT_EQ(programs(stubs_.calls()), (Args{"update-ca-certificates", "certutil"})) << "nothing was stopped";
  EXPECT_EQ(fetchHealth(tlsDir_ + "/ca.pem").status, 200u);
  EXPECT_EQ(logMessages(logPath_).back(), "install failed: " + fourth.error().text());
  EXPECT_TRUE(fourth.error().text().starts_with("install certificate failed: machine store says no"))
      << fourth.error().text();
}

// Every failing step stops the procedure: the log shows only the steps
// before it, and no later command runs.
TEST_F(InstallTest, StopsAtTheFirstFailingStep) {
  const std::vector<std::string> upToTrust = {"install started",
                                              "wrote agent bytes to " + exe_ + ".new",
                                              "activated agent at " + exe_,
                                              "wrote start script " + installDir_ + "/start-agent.cmd",
                                              "generated TLS cert in " + tlsDir_};
  auto upToTask = upToTrust;
  upToTask.push_back("installed CA: " + kMachineSuccess);
  auto upToLaunch = upToTask;
  upToLaunch.push_back("registered logon task");
  upToLaunch.push_back("stopped existing agent if any");
  auto upToHealth = upToLaunch;
  upToHealth.push_back("launched agent process");
  std::optional<tcp::acceptor> portHolder;
  net::io_context io;
  const Args throughTask = {"update-ca-certificates", "schtasks"};
  const Args throughLaunch = {"update-ca-certificates", "schtasks", "schtasks", "taskkill", "taskkill"};

  struct Case {
    const char* name;
    std::string bytes;
    std::function<void()> arrange;
    std::string wantError;  // the whole text, or its beginning when it ends in "..."
    std::vector<std::string> wantLog;
    Args wantPrograms;
  };
  const std::string program = "#!/bin/sh\nexit 0\n";
  const Case cases[] = {
      {"empty agent", "", [] {}, "agent binary is empty", {}, {}},
      // Nothing is stopped before the new agent's file is in place.
      {"install folder cannot be created", program,
       [&] { ASSERT_FALSE(base::writeFile(programFiles_, "a file, not a folder", 0644)); },
       "create install dir: ...", {"install started"}, {}},
      {"staging file cannot be written", program,
       [&] { ASSERT_FALSE(base::makeDirs(exe_ + ".new", 0755)); },
       "write agent: ...", {"install started"}, {}},
      {"both trust stores fail", program,
       [&] {
         stubs_.add("update-ca-certificates", "echo 'machine store says no'", 1);
         stubs_.add("certutil", "echo 'user store says no'", 2);
       },
       "install certificate failed: machine store says no: machine store says no: exit status 1", upToTrust,
       {"update-ca-certificates", "certutil"}},
      {"task registration fails", program,
       [&] {
         stubs_.add("schtasks", "case \"$1\" in /Create) echo; echo 'ERROR: Access is denied.'; exit 1;; esac", 1);
       },
       "register startup task failed: ERROR: Access is denied.: exit status 1", upToTask, throughTask},
      {"diagnose script is skipped, the rest goes on", program,
       [&] {
         ASSERT_FALSE(base::makeDirs(installDir_ + "/diagnose.cmd", 0755));
         stubs_.add("schtasks", "[ \"$1\" = /Create ] && exit 5", 0);
       },
       "register startup task failed: : exit status 5", {}, throughTask},
      {"agent cannot be started", "not a program",
       [] {}, "start agent: ...", upToLaunch, throughLaunch},
      {"another program holds port 9110", agentBytes(),
       [&] { portHolder.emplace(io, tcp::endpoint(net::ip::make_address_v4("0.0.0.0"), 9110)); },
       "the agent stopped before it answered on https://127.0.0.1:9110 (exit status 1); another program may be using "
       "port 9110\r\n\r\nCheck log: " + tlsDir_ + "/agent.log",
       upToHealth, throughLaunch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for every row.
    std::error_code ignored;
    std::filesystem::remove_all(programFiles_, ignored);
    std::filesystem::remove_all(localAppData_, ignored);
    std::filesystem::remove(logPath_, ignored);
    addStubs();
    stubs_.clear();
    c.arrange();

    base::Result<std::string> result = Install(c.bytes);
    ASSERT_FALSE(result.ok());
    const std::string& text = result.error().text();
    if (c.wantError.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.wantError.substr(0, c.wantError.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.wantError);
    }
    std::vector<std::string> wantLog = c.wantLog;
    if (std::string(c.name).starts_with("diagnose")) {
      const std::vector<std::string> logged = logMessages(logPath_);
      ASSERT_GE(logged.size(), 2u);
      EXPECT_TRUE(logged[1].starts_with("diagnose script skipped: open " + installDir_ + "/diagnose.cmd: "))
          << logged[1];
      wantLog = upToTask;
      wantLog.insert(wantLog.begin() + 1, logged[1]);
    }
    // The failure itself is logged too: the box points at this log.
    if (!c.bytes.empty()) {
      std::string line = text;
      if (const auto at = line.find("\r\n\r\n"); at != std::string::npos) line.replace(at, 4, " ");
      wantLog.push_back("install failed: " + line);
    }
    EXPECT_EQ(logMessages(logPath_), wantLog);
    EXPECT_EQ(programs(stubs_.calls()), c.wantPrograms);
    if (c.bytes.empty()) {
      EXPECT_FALSE(base::isRegularPath(logPath_)) << "nothing is logged for empty bytes";
    }
    EXPECT_TRUE(processesRunning(exe_).empty());
    portHolder.reset();
  }
}

}  // namespace
}  // namespace printagent::wininstall
