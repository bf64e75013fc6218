// -install-cert through the real agent on Linux. As root the agent writes
// into the system's CA folder, so each run gets a mount namespace of its own
// with an empty folder mounted there, and update-ca-certificates is a stub
// that keeps what it found. The user's NSS database is the real certutil's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent_test_util.h"
#include "printagent/base/files.h"
#include "tests/support/child_process.h"

namespace agenttest {
namespace {

using namespace std::chrono_literals;
using printagent::base::readFile;

constexpr const char* kSystemFolder = "/usr/local/share/ca-certificates";
constexpr const char* kNickname = "Marvek Print Agent Local CA";

std::string fileText(const std::string& path) {
  auto text = readFile(path);
  return text.ok() ? *text : "";
}

class InstallCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (!std::filesystem::is_directory(kSystemFolder)) GTEST_SKIP() << kSystemFolder << " is missing";
    const auto probe = testsupport::run({"unshare", "--mount", "true"}, home.root(), 30s);
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
    ASSERT_FALSE(printagent::base::makeDirs(stubDir(), 0700));
    ASSERT_FALSE(printagent::base::makeDirs(home.root() + "/seen", 0700));
  }

  // The stub keeps a copy of the system folder as it saw it, then answers
  // with the given exit status.
  void stubUpdateCACertificates(int exitStatus) {
    const std::string stub = stubDir() + "/update-ca-certificates";
    std::ofstream(stub) << "#!/bin/sh\n"
                        << "cp -p " << kSystemFolder << "/* '" << home.root() << "/seen/' 2>/dev/null\n"
                        << (exitStatus == 0 ? "echo 'Updating certificates...'\n" : "echo 'update refused' >&2\n")
                        << "exit " << exitStatus << "\n";
    ::chmod(stub.c_str(), 0755);
  }

  // Runs `marvek-print -tls-dir <dir> -install-cert <extra>` with an empty
  // tmpfs on the system folder and the stub first on PATH.
  testsupport::RunResult installCert(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = home.environment();
    for (std::string& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + stubDir() + ":" + e.substr(5);
    }
    const std::string script = std::string("mount -t tmpfs tmpfs ") + kSystemFolder + " && exec \"$@\"";
    std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                        testsupport::agentBinary(), "-tls-dir", tlsDir(), "-install-cert"};
    command.insert(command.end(), extra.begin(), extra.end());
    return testsupport::run(command, home.root(), testsupport::kAgentStartTimeout, env);
  }

  std::string stubDir() const { return home.root() + "/stubs"; }
  std::string tlsDir() const { return home.root() + "/tls"; }
  std::string seen(const std::string& name) const { return home.root() + "/seen/" + name; }

  AgentHome home;
};

TEST_F(InstallCertTest, MachineStoreGetsTheCACertificateOnly) {
  stubUpdateCACertificates(0);
  const auto run = installCert({"-port", "9444"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << home.agentLog();

  const std::string installed = fileText(seen("marvek-print-agent-ca.crt"));
  EXPECT_EQ(installed, fileText(tlsDir() + "/ca.pem"));
  EXPECT_EQ(installed.find("PRIVATE KEY"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(seen("marvek-print-agent-ca.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const auto messages = logMessages(home);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2],
            "[marvek-print] command: install -m 0644 \"" + tlsDir() + "/ca.pem\" \"" + kSystemFolder +
                "/marvek-print-agent-ca.crt\" && update-ca-certificates");
  // The agent's own port, in the log and in the one line on the terminal.
  const std::string success =
      "Local CA installed to Local Machine Trusted Root. Restart Chrome/Edge, then open https://127.0.0.1:9444/health";
  EXPECT_EQ(messages.back(), "[marvek-print] " + success);
  EXPECT_EQ(run.out, success + "\n");
}

TEST_F(InstallCertTest, RefusedMachineStoreFallsBackToTheUsersNSSDatabase) {
  const auto certutil = testsupport::run({"sh", "-c", "command -v certutil"}, home.root(), 30s);
  if (certutil.status != 0) GTEST_SKIP() << "certutil (libnss3-tools) is missing";
  stubUpdateCACertificates(1);
  const auto run = installCert();
  ASSERT_EQ(run.status, 0) << run.out << run.err << home.agentLog();
  const std::string success =
      "Local CA installed to Current User Trusted Root. Restart Chrome/Edge, then open https://127.0.0.1:9110/health";
  EXPECT_EQ(logMessages(home).back(), "[marvek-print] " + success);
  EXPECT_EQ(run.out, success + "\n");

  const std::string db = "sql:" + home.homeFolder() + "/.pki/nssdb";
  const auto listed = testsupport::run({"certutil", "-L", "-d", db}, home.root(), 30s);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(kNickname), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("C,,"), std::string::npos) << listed.out;
  const auto exported = testsupport::run({"certutil", "-L", "-d", db, "-n", kNickname, "-a"}, home.root(), 30s);
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::string pem = exported.out;  // certutil ends its PEM lines in CR LF
  std::erase(pem, '\r');
  EXPECT_EQ(pem, fileText(tlsDir() + "/ca.pem"));
}

}  // namespace
}  // namespace agenttest
