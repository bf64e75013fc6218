#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "printagent/base/files.h"
#include "printagent/base/process.h"
#include "printagent/base/strings.h"
#include "printagent/certinstall/certinstall_linux.h"
#include "printagent/certinstall/internal.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace printagent::certinstall {
namespace {

const std::string kMachineInstalled =
    "Local CA installed to Local Machine Trusted Root. Restart Chrome/Edge, then open https://127.0.0.1:9110/health";
const std::string kUserInstalled =
    "Local CA installed to Current User Trusted Root. Restart Chrome/Edge, then open https://127.0.0.1:9110/health";

struct Reply {
  std::string output;
  int status = 0;
};

// Stand-ins for the store programs: PATH holds only their folder, so no real
// trust store is ever touched. Each stub appends "name [arg] [arg]..." to a
// log, prints its reply and exits with its status.
class StubPrograms {
 public:
  StubPrograms() : path_("PATH", dir_.file("bin")) { EXPECT_FALSE(base::makeDirs(dir_.file("bin"), 0755)); }

  // The reply of the first rule whose argument the stub was given, else `reply`.
  void add(const std::string& name, const Reply& reply,
           const std::vector<std::pair<std::string, Reply>>& byArgument = {}) {
    std::string script = "#!/bin/sh\n{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> '" +
                         log() + "'\nfor a in \"$@\"; do\n  case \"$a\" in\n";
    for (const auto& [arg, answer] : byArgument) script += "    '" + arg + "') " + answerWith(answer) + ";;\n";
    script += "  esac\ndone\n" + answerWith(reply) + "\n";
    EXPECT_FALSE(base::writeFile(dir_.file("bin/" + name), script, 0755));
  }

  std::vector<std::string> calls() const {
    const auto text = base::readFile(log());
    if (!text.ok() || text->empty()) return {};
    auto lines = base::split(*text, '\n');
    lines.pop_back();  // after the last line feed
    return lines;
  }

  const testsupport::TempDir& dir() const { return dir_; }

 private:
  static std::string answerWith(const Reply& reply) {
    return "printf '%s' '" + reply.output + "'; exit " + std::to_string(reply.status);
  }
  std::string log() const { return dir_.file("calls.log"); }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv path_;
};

void expectResult(const InstallResult& got, const InstallResult& want) {
  EXPECT_EQ(got.OK, want.OK);
  EXPECT_EQ(got.Message, want.Message);
  EXPECT_EQ(got.Command, want.Command);
}

TEST(CertutilAddStore, ArgumentsAndDisplayText) {
  struct Case {
    std::string path;
    bool currentUser;
    std::vector<std::string> wantArgs;
    std::string wantDisplay;
  };
  const Case cases[] = {
      {"C:\\ca.pem", false, {"-addstore", "-f", "Root", "C:\\ca.pem"}, R"(certutil -addstore -f Root "C:\\ca.pem")"},
      {"C:\\Users\\Jo Doe\\ca.pem", true,
       {"-addstore", "-f", "-user", "Root", "C:\\Users\\Jo Doe\\ca.pem"},
       R"(certutil -addstore -f -user Root "C:\\Users\\Jo Doe\\ca.pem")"},
      {"a\"b\tc", false, {"-addstore", "-f", "Root", "a\"b\tc"}, R"(certutil -addstore -f Root "a\"b\tc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const StoreCommand got = certutilAddStore(c.path, c.currentUser);
    EXPECT_EQ(got.program, "certutil");
    EXPECT_EQ(got.args, c.wantArgs);
    EXPECT_EQ(got.display, c.wantDisplay);
  }
}

// The Windows sequence, run against a stub certutil.
Outcome installWithCertutil(const std::string& certPath) {
  return installTrustedCert(certPath, [](const std::string& path, bool currentUser) {
    return runStoreCommand(certutilAddStore(path, currentUser));
  });
}

TEST(InstallTrustedCert, MachineThenUserStore) {
  const std::string machineFailed = "certutil -addstore failed for Local Machine Root (run installer as Administrator)";
  const std::string machineCommand = R"(certutil -addstore -f Root "C:\\ca.pem")";
  const std::string machineCall = "certutil [-addstore] [-f] [Root] [C:\\ca.pem]";
  const std::string userCall = "certutil [-addstore] [-f] [-user] [Root] [C:\\ca.pem]";
  struct Case {
    const char* name;
    std::string path;
    std::optional<Reply> machine;  // nullopt: no certutil on PATH
    Reply user;
    InstallResult want;
    std::string wantError;
    std::string wantCause;
    std::vector<std::string> wantCalls;
  };
  const Case cases[] = {
      {"machine store accepts", "C:\\ca.pem", Reply{"CertUtil: -addstore command completed successfully.\r\n", 0}, {},
       {true, kMachineInstalled, machineCommand}, "", "", {machineCall}},
      {"machine refused, user store accepts", "C:\\ca.pem", Reply{"Access is denied.\r\n", 5}, {"ok", 0},
       {true, kUserInstalled, R"(certutil -addstore -f -user Root "C:\\ca.pem")"}, "", "", {machineCall, userCall}},
      {"both refused: the machine attempt is reported", "C:\\ca.pem",
       Reply{"\r\n  CertUtil: -addstore command FAILED: 0x80070005\r\n", 5}, {"user output", 1},
       {false, "CertUtil: -addstore command FAILED: 0x80070005", machineCommand},
       "CertUtil: -addstore command FAILED: 0x80070005: exit status 5", "exit status 5", {machineCall, userCall}},
      {"both refused without output", "C:\\ca.pem", Reply{"", 1}, {"", 2}, {false, machineFailed, machineCommand},
       machineFailed + ": exit status 1", "exit status 1", {machineCall, userCall}},
      {"certutil cannot be started", "C:\\ca.pem", std::nullopt, {}, {false, machineFailed, machineCommand},
       machineFailed + ": exec: \"certutil\": executable file not found in $PATH",
       "exec: \"certutil\": executable file not found in $PATH", {}},
      {"blank path runs nothing", " \t\n", Reply{"", 0}, {}, {}, "cert file required", "", {}},
      {"path trimmed, inner spaces kept", "  /tmp/my ca.pem \n", Reply{"", 0}, {},
       {true, kMachineInstalled, R"(certutil -addstore -f Root "/tmp/my ca.pem")"}, "", "",
       {"certutil [-addstore] [-f] [Root] [/tmp/my ca.pem]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubPrograms stubs;
    if (c.machine) stubs.add("certutil", *c.machine, {{"-user", c.user}});
    const auto [got, err] = installWithCertutil(c.path);
    expectResult(got, c.want);
    EXPECT_EQ(err.text(), c.wantError);
    if (!c.wantCause.empty()) {
      ASSERT_NE(err.cause(), nullptr);
      EXPECT_EQ(err.cause()->text(), c.wantCause);
    }
    EXPECT_EQ(stubs.calls(), c.wantCalls);
  }
}

// The agent names its own address: the page that shows the browser trusts it.
TEST(InstallTrustedCert, SuccessTextNamesTheStoreAndTheGivenAddress) {
  for (const bool machineRefuses : {false, true}) {
    SCOPED_TRACE(machineRefuses ? "user store" : "machine store");
    const auto [got, err] = installTrustedCert(
        "/tmp/ca.pem",
        [&](const std::string&, bool currentUser) -> Outcome {
          if (!currentUser && machineRefuses) return {InstallResult{}, base::Error("refused")};
          return {InstallResult{true, "", "cmd"}, {}};
        },
        "https://127.0.0.1:9443/health");
    EXPECT_FALSE(err);
    EXPECT_EQ(got.Message, std::string("Local CA installed to ") +
                               (machineRefuses ? "Current User Trusted Root" : "Local Machine Trusted Root") +
                               ". Restart Chrome/Edge, then open https://127.0.0.1:9443/health");
  }
}

TEST(InstallTrustedCert, SilentFailureNamesTheStore) {
  StubPrograms stubs;
  stubs.add("certutil", {"  \r\n", 1});
  for (const bool currentUser : {false, true}) {
    const auto [got, err] = runStoreCommand(certutilAddStore("C:\\ca.pem", currentUser));
    const std::string want = currentUser ? "certutil -addstore failed for Current User Root"
                                         : "certutil -addstore failed for Local Machine Root (run installer as Administrator)";
    EXPECT_FALSE(got.OK);
    EXPECT_EQ(got.Message, want);
    EXPECT_EQ(err.text(), want + ": exit status 1");
  }
}

TEST(FormatResult, KeepsValuesAndChainsTheCause) {
  const auto [ok, none] = formatResult(true, "done", "cmd", base::Error());
  expectResult(ok, {true, "done", "cmd"});
  EXPECT_FALSE(none);

  const auto [failed, err] = formatResult(true, "certutil said no", "cmd", base::Error("exit status 2"));
  expectResult(failed, {false, "certutil said no", "cmd"});
  EXPECT_EQ(err.text(), "certutil said no: exit status 2");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->text(), "exit status 2");
}

constexpr const char* kCertBlock = "-----BEGIN CERTIFICATE-----\nMIIBfakeCA\n-----END CERTIFICATE-----";

// The Linux stores in a temp folder, with stub update-ca-certificates and
// certutil.
class LinuxStores {
 public:
  LinuxStores() {
    machineDir_ = stubs_.dir().file("ca-certificates");
    EXPECT_FALSE(base::makeDirs(machineDir_, 0755));
    EXPECT_FALSE(base::writeFile(certPath(), std::string(kCertBlock) + "\n", 0644));
  }

  // A machine folder below a regular file cannot be written, even as root.
  void makeMachineStoreUnwritable() { machineDir_ = certPath() + "/sub"; }
  void makeUserDatabase() {
    EXPECT_FALSE(base::makeDirs(nssDb(), 0700));
    EXPECT_FALSE(base::writeFile(nssDb() + "/cert9.db", "", 0600));
  }

  std::string certPath() const { return stubs_.dir().file("ca.pem"); }
  std::string installedCert() const { return machineDir_ + "/marvek-print-agent-ca.crt"; }
  std::string nssDb() const { return stubs_.dir().file("home/.pki/nssdb"); }
  TrustStores stores() const { return {machineDir_, nssDb()}; }

  std::string machineCommand() const {
    return "install -m 0644 " + base::quote(certPath()) + " " + base::quote(installedCert()) +
           " && update-ca-certificates";
  }
  std::string userCommand() const {
    return "certutil -d " + base::quote("sql:" + nssDb()) + " -A -t C,, -n \"Marvek Print Agent Local CA\" -i " +
           base::quote(certPath());
  }
  std::string createDbCall() const { return "certutil [-d] [sql:" + nssDb() + "] [-N] [--empty-password]"; }
  std::string addCall() const {
    return "certutil [-d] [sql:" + nssDb() + "] [-A] [-t] [C,,] [-n] [Marvek Print Agent Local CA] [-i] [" +
           certPath() + "]";
  }

  Outcome install() {
    return installTrustedCert(certPath(), [this](const std::string& path, bool currentUser) {
      return addCertStoreAt(path, currentUser, stores());
    });
  }

  StubPrograms stubs_;
  std::string machineDir_;
};

class LinuxStoresTest : public ::testing::Test, public LinuxStores {};

// The machine store first (copy, then update-ca-certificates), the user's
// NSS database when that is refused.
TEST(LinuxStoresInstall, MachineStoreFirstThenTheUsersDatabase) {
  enum Call { Update, CreateDb, Add };
  const struct {
    const char* name;
    bool machineWritable;
    bool userDatabase;  // there before
    Reply update;
    std::optional<Reply> certutil;
    bool ok;
    bool inUserStore;     // the message and command name the user's store
    std::string error;    // "" for none
    std::vector<Call> calls;
  } cases[] = {
      {"machine store copies the cert and updates", true, false,
       {"Updating certificates in /etc/ssl/certs...\n1 added, 0 removed; done.\n", 0}, std::nullopt, true, false, "",
       {Update}},
      {"copy refused: a new user database", false, false, {"", 0}, Reply{"", 0}, true, true, "", {CreateDb, Add}},
      {"update refused: the existing user database", true, true, {"update-ca-certificates: must be root\n", 1},
       Reply{"", 0}, true, true, "", {Update, Add}},
      {"both refused: the machine attempt is reported", true, true, {"", 1},
       Reply{"certutil: could not add certificate: SEC_ERROR_BAD_DATABASE", 255}, false, false,
       "update-ca-certificates failed for Local Machine Root (run as root): exit status 1", {Update, Add}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxStores t;
    if (!c.machineWritable) t.makeMachineStoreUnwritable();
    if (c.userDatabase) t.makeUserDatabase();
    t.stubs_.add("update-ca-certificates", c.update);
    if (c.certutil) t.stubs_.add("certutil", *c.certutil);

    const auto [got, err] = t.install();
    const std::string message = c.ok ? (c.inUserStore ? kUserInstalled : kMachineInstalled)
                                     : "update-ca-certificates failed for Local Machine Root (run as root)";
    expectResult(got, {c.ok, message, c.inUserStore ? t.userCommand() : t.machineCommand()});
    EXPECT_EQ(err.text(), c.error);
    std::vector<std::string> calls;
    for (const Call call : c.calls) {
      calls.push_back(call == Update ? "update-ca-certificates" : call == CreateDb ? t.createDbCall() : t.addCall());
    }
    EXPECT_EQ(t.stubs_.calls(), calls);

    struct stat st{};
    if (c.ok && !c.inUserStore) {
      EXPECT_EQ(*base::readFile(t.installedCert()), std::string(kCertBlock) + "\n");
      ASSERT_EQ(stat(t.installedCert().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    if (!c.userDatabase && c.inUserStore) {
      ASSERT_EQ(stat(t.nssDb().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << "the database folder is the user's alone";
    }
  }
}

TEST_F(LinuxStoresTest, UserDatabaseCreationFailureStopsBeforeAdding) {
  stubs_.add("certutil", {"", 0}, {{"-N", {"", 1}}});
  const auto [got, err] = addCertStoreAt(certPath(), true, stores());
  const std::string message = "certutil -N failed for Current User NSS database";
  expectResult(got, {false, message, "certutil -d " + base::quote("sql:" + nssDb()) + " -N --empty-password"});
  EXPECT_EQ(err.text(), message + ": exit status 1");
  EXPECT_EQ(stubs_.calls(), std::vector<std::string>{createDbCall()});
}

TEST_F(LinuxStoresTest, OnlyCertificatesReachTheSystemFolder) {
  stubs_.add("update-ca-certificates", {"", 0});
  const std::string key = "-----BEGIN EC PRIVATE KEY-----\nsecret\n-----END EC PRIVATE KEY-----\n";
  ASSERT_FALSE(base::writeFile(certPath(), key + kCertBlock + "\n" + key, 0600));
  const auto [got, err] = addCertStoreAt(certPath(), false, stores());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(*base::readFile(installedCert()), std::string(kCertBlock) + "\n");

  ASSERT_FALSE(base::writeFile(certPath(), key, 0600));
  const auto [none, noneErr] = addCertStoreAt(certPath(), false, stores());
  EXPECT_EQ(noneErr.text(), "copy CA failed for Local Machine Root (run as root): no certificate in " + certPath());
  EXPECT_EQ(stubs_.calls(), std::vector<std::string>{"update-ca-certificates"}) << "no update without a certificate";
}
// The user step against the real NSS tools, in a database inside a temp
// folder: the arguments must be ones certutil accepts.
TEST(NssDatabase, RealCertutilTrustsTheCA) {
  if (base::runCommand("certutil", {"-H"}).error.text().starts_with("exec:")) GTEST_SKIP() << "no NSS certutil";
  testsupport::TempDir dir;
  const std::string ca = dir.file("ca.pem");
  const auto made = base::runCommand(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                  "/CN=Test Local CA", "-addext", "basicConstraints=critical,CA:TRUE", "-days", "1", "-keyout",
                  dir.file("ca-key.pem"), "-out", ca});
  ASSERT_FALSE(made.error) << made.output;
  const std::string db = dir.file("home/.pki/nssdb");

  for (int run = 0; run < 2; ++run) {  // the second run finds the database and adds again
    const auto [got, err] = addCertStoreAt(ca, true, TrustStores{dir.file("unused"), db});
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got.Message, "Local CA installed to Current User Trusted Root.");
  }
  const auto listed = base::runCommand("certutil", {"-d", "sql:" + db, "-L"});
  ASSERT_FALSE(listed.error) << listed.output;
  EXPECT_NE(listed.output.find("Marvek Print Agent Local CA"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("C,,"), std::string::npos) << listed.output;
}

}  // namespace
}  // namespace printagent::certinstall
