// The TLS folder after the worst a PC can do to it: the agent killed at each
// rename while it writes its certificates, and keys locked behind a pass
// phrase. Every next start serves a chain that verifies against the ca.pem
// it serves, and none of it ever waits on a terminal.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "agent_test_util.h"
#include "printagent/base/files.h"
#include "tests/support/ci.h"

namespace agenttest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kNewCALine =
    "[marvek-print] TLS CA key does not match its cert or is encrypted, making a new CA (devices must install the "
    "new ca.pem)";

std::string fileText(const std::string& path) { return testsupport::readWhole(path); }

std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// The served chain verifies against the folder's ca.pem (the client trusts
// nothing else), and /ca.pem serves that same file.
void expectServesItsOwnChain(int port, const std::string& dir) {
  testsupport::ClientOptions options;
  options.caFile = dir + "/ca.pem";
  testsupport::HttpClient client(port, options);
  auto r = client.request("GET", "/ca.pem");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, fileText(dir + "/ca.pem"));
}

// Kills every process whose arguments name the folder: a tracer killed from
// outside leaves its tracee running, and only ours name this test's folder.
void killProcessesNaming(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = fileText(entry.path().string() + "/cmdline");
    if (cmdline.find(std::string(1, '\0') + dir + '\0') == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

TEST(AgentCrashTest, KilledAtEachRenameTheNextStartServesItsOwnChain) {
  if (::system("strace -V >/dev/null 2>&1") != 0) {
    if (testsupport::requiredByCI()) FAIL() << "strace is missing (scripts/install-deps installs it)";
    GTEST_SKIP() << "strace is not installed";
  }
  struct Case {
    const char* name;
    bool oldCA;  // a CA is there already, with ca-key.pem gone, so a new one is written over it
    int killAtRename;
    bool caReplacedAtRestart;  // the kill left a new CA key beside the old ca.pem
  };
  const Case cases[] = {
      {"first start, ca-key.pem", false, 1, false}, {"first start, ca.pem", false, 2, false},
      {"first start, cert.pem", false, 3, false},   {"first start, key.pem", false, 4, false},
      {"new CA, ca-key.pem", true, 1, false},       {"new CA, ca.pem", true, 2, true},
      {"new CA, cert.pem", true, 3, false},         {"new CA, key.pem", true, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome home;
    const std::string dir = home.root() + "/tls";
    if (c.oldCA) {
      const auto made = testsupport::runAgent(home, {"-tls-dir", dir, "-no-tls", "-install-cert"});
      ASSERT_EQ(made.status, 1) << made.err;
      fs::remove(dir + "/ca-key.pem");
    }

    // The rename is the kill's cue: the process dies before it is done.
    const std::string inject = "inject=rename:signal=SIGKILL:when=" + std::to_string(c.killAtRename);
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                                     inject, testsupport::agentBinary(), "-port",
                                     std::to_string(testsupport::freePort()), "-tls-dir", dir};
    {
      // Without the watchdog: strace kills the first rename of every process
      // it follows, so a restarted agent would be killed again and again.
      std::vector<std::string> env = home.environment();
      env.push_back("MARVEK_AGENT_WATCHDOG=off");
      testsupport::ChildProcess traced(argv, home.root(), env);
      const auto status = traced.waitExit(60s);
      if (!status) killProcessesNaming(dir);
      ASSERT_TRUE(status.has_value()) << "the agent outlived its kill";
      EXPECT_EQ(*status, 128 + SIGKILL) << traced.describe();
    }

    const int port = testsupport::freePort();
    AgentProcess agent(home, {"-port", std::to_string(port), "-tls-dir", dir});
    ASSERT_TRUE(agent.waitHealthy(port, dir + "/ca.pem")) << agent.describe();
    ASSERT_NO_FATAL_FAILURE(expectServesItsOwnChain(port, dir));
    EXPECT_EQ(countLogLines(home, kNewCALine), c.caReplacedAtRestart ? 1 : 0) << agent.describe();
    EXPECT_EQ(tempFiles(dir), std::vector<std::string>{});
  }
}

// A server pair whose ca.pem was deleted is replaced along with the CA, and
// the pair loaded while checking the old files is not the one served.
TEST(AgentCrashTest, ADeletedCAIsMadeAnewWithTheServerPairItSigns) {
  AgentHome home;
  const std::string dir = home.root() + "/tls";
  const auto made = testsupport::runAgent(home, {"-tls-dir", dir, "-no-tls", "-install-cert"});
  ASSERT_EQ(made.status, 1) << made.err;
  const std::string cert = fileText(dir + "/cert.pem");
  fs::remove(dir + "/ca.pem");

  const int port = testsupport::freePort();
  AgentProcess agent(home, {"-port", std::to_string(port), "-tls-dir", dir});
  ASSERT_TRUE(agent.waitHealthy(port, dir + "/ca.pem")) << agent.describe();
  ASSERT_NO_FATAL_FAILURE(expectServesItsOwnChain(port, dir));
  EXPECT_NE(fileText(dir + "/cert.pem"), cert);
}

// Encrypts a PEM key in place the way a well-meaning admin would.
void encryptKey(const std::string& path) {
  const auto err = openssl({"ec", "-in", path, "-aes256", "-passout", "pass:x", "-out", path + ".enc"});
  ASSERT_FALSE(err) << err.text();
  fs::rename(path + ".enc", path);
  ASSERT_NE(fileText(path).find("ENCRYPTED"), std::string::npos);
}

// The agent with a pseudo-terminal as its controlling terminal and its
// standard streams, the way a console start would give it one. Nothing is
// ever typed into it, so an agent that asked for a pass phrase would wait
// there for good.
class AgentOnTerminal {
 public:
  AgentOnTerminal(const AgentHome& home, const std::vector<std::string>& args) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    std::vector<std::string> argv = {testsupport::agentBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> env = home.environment();
    std::vector<char*> argvp, envp;
    for (const std::string& a : argv) argvp.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argvp.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();  // a new session, whose first terminal opened becomes its controlling one
      const int tty = ::open(slave.c_str(), O_RDWR);
      if (tty < 0) ::_exit(126);
      for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
      ::execve(argvp[0], argvp.data(), envp.data());
      ::_exit(127);
    }
  }
  ~AgentOnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  AgentOnTerminal(const AgentOnTerminal&) = delete;
  AgentOnTerminal& operator=(const AgentOnTerminal&) = delete;

  bool started() const { return pid_ > 0; }

  // Whatever the agent wrote to the terminal so far.
  std::string screen() {
    std::string out;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    for (long n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

bool healthy(int port, const std::string& caFile, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    testsupport::ClientOptions options;
    options.caFile = caFile;
    options.timeout = 5s;
    testsupport::HttpClient client(port, options);
    auto r = client.request("GET", "/health");
    if (r.ok() && r->status == 200) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST(AgentEncryptedKeyTest, EncryptedKeysAreReplacedWithoutTouchingTheTerminal) {
  struct Case {
    const char* name;
    const char* encrypted;
    bool newCA;
  };
  const Case cases[] = {
      {"server key: new server certificate, same CA", "key.pem", false},
      {"CA key: new CA, logged", "ca-key.pem", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome home;
    const std::string dir = home.root() + "/tls";
    const auto made = testsupport::runAgent(home, {"-tls-dir", dir, "-no-tls", "-install-cert"});
    ASSERT_EQ(made.status, 1) << made.err;
    ASSERT_NO_FATAL_FAILURE(encryptKey(dir + "/" + c.encrypted));
    const std::string ca = fileText(dir + "/ca.pem");
    const std::string cert = fileText(dir + "/cert.pem");

    const int port = testsupport::freePort();
    AgentOnTerminal agent(home, {"-port", std::to_string(port), "-tls-dir", dir});
    ASSERT_TRUE(agent.started());
    // Well short of the usual start-up allowance: a prompt would wait forever.
    EXPECT_TRUE(healthy(port, dir + "/ca.pem", 30s)) << home.agentLog() << agent.screen();
    EXPECT_EQ(agent.screen(), "") << "nothing on the terminal, no prompt";

    EXPECT_EQ(fileText(dir + "/ca.pem") != ca, c.newCA);
    EXPECT_NE(fileText(dir + "/cert.pem"), cert);
    EXPECT_EQ(fileText(dir + "/" + std::string(c.encrypted)).find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(countLogLines(home, kNewCALine), c.newCA ? 1 : 0) << home.agentLog();
    if (!c.newCA) {
      EXPECT_EQ(countLogLines(home, "[marvek-print] TLS server key does not match its cert, regenerating"), 1)
          << home.agentLog();
    }
  }
}

}  // namespace
}  // namespace agenttest
