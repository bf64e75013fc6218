// When the agent renews its server certificate at start: on request, when the
// PC's LAN address changed, and when the present one is unusable or about to
// expire. The CA always stays, so devices that trust it keep working.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "agent_test_util.h"
#include "printagent/base/files.h"
#include "printagent/tls/names.h"

namespace agenttest {
namespace {

using printagent::base::readFile;

// The agent makes its certificates before it notices that install mode
// needs TLS, which gives a quick way to have them made and nothing served.
void makeCertificates(const AgentHome& home, const std::string& dir) {
  const auto run = testsupport::runAgent(home, {"-tls-dir", dir, "-no-tls", "-install-cert"});
  ASSERT_EQ(run.status, 1) << run.err;
  ASSERT_TRUE(printagent::base::isRegularPath(dir + "/cert.pem"));
}

// Replaces cert.pem by one for the same key and names, signed by the
// agent's CA, valid for the given number of days.
void signServerCert(const std::string& dir, int days) {
  const std::string csr = dir + "/../server.csr";
  const std::string ext = dir + "/../server.ext";
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                        "basicConstraints=critical,CA:FALSE\n"
                        "keyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n";
  auto err = openssl({"req", "-new", "-key", dir + "/key.pem", "-subj", "/O=Marvek/CN=Marvek Print Agent", "-out",
                      csr});
  ASSERT_FALSE(err) << err.text();
  err = openssl({"x509", "-req", "-in", csr, "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca-key.pem", "-set_serial",
                 "4242", "-days", std::to_string(days), "-extfile", ext, "-out", dir + "/cert.pem"});
  ASSERT_FALSE(err) << err.text();
}

// The certificate's end as YYYY-MM-DD (UTC).
std::string notAfterDate(const std::string& certFile) {
  auto out = opensslOutput({"x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in", certFile});
  EXPECT_TRUE(out.ok()) << out.error().text();
  // notAfter=2027-01-05 12:00:00Z
  const auto eq = out.ok() ? out->find('=') : std::string::npos;
  return eq == std::string::npos ? "" : out->substr(eq + 1, 10);
}

std::string fileText(const std::string& path) {
  auto text = readFile(path);
  return text.ok() ? *text : "";
}

TEST(AgentCertRenewalTest, RenewsUnusableOrExpiringServerCertAndKeepsCA) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::vector<std::string> args;
    bool renewed;
    std::string reasonPrefix;  // the whole reason line starts with this; empty: no reason line
  };
  const std::vector<Case> cases = {
      {"expires in 10 days", [](const std::string& dir) { signServerCert(dir, 10); }, {}, true,
       "[marvek-print] TLS server cert expires "},
      {"expires in 40 days", [](const std::string& dir) { signServerCert(dir, 40); }, {}, false, ""},
      {"not a certificate",
       [](const std::string& dir) { std::ofstream(dir + "/cert.pem", std::ios::trunc) << "not a certificate\n"; },
       {}, true, "[marvek-print] TLS server cert unreadable ("},
      {"fresh certificate", [](const std::string&) {}, {}, false, ""},
      {"renewal asked for", [](const std::string&) {}, {"-bind", "127.0.0.1", "-tls-regen"}, true, ""},
      {"renewal asked for on an expiring certificate", [](const std::string& dir) { signServerCert(dir, 10); },
       {"-tls-regen"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome home;
    const std::string dir = home.root() + "/tls";
    ASSERT_NO_FATAL_FAILURE(makeCertificates(home, dir));
    ASSERT_NO_FATAL_FAILURE(c.prepare(dir));
    const std::string ca = fileText(dir + "/ca.pem");
    const std::string caKey = fileText(dir + "/ca-key.pem");
    const std::string cert = fileText(dir + "/cert.pem");
    const std::string expiring = c.reasonPrefix.find("expires") != std::string::npos ? notAfterDate(dir + "/cert.pem")
                                                                                      : "";
    const std::size_t linesBefore = home.agentLogLines().size();

    const int port = testsupport::freePort();
    std::vector<std::string> args = {"-port", std::to_string(port), "-tls-dir", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    AgentProcess agent(home, args);
    // The client trusts only the CA file, so serving proves the chain.
    ASSERT_TRUE(agent.waitHealthy(port, dir + "/ca.pem")) << agent.describe();

    EXPECT_EQ(fileText(dir + "/ca.pem"), ca);
    EXPECT_EQ(fileText(dir + "/ca-key.pem"), caKey);
    EXPECT_EQ(fileText(dir + "/cert.pem") != cert, c.renewed);
    if (c.renewed) {
      EXPECT_GT(notAfterDate(dir + "/cert.pem"), "2000");  // parses as a certificate
    }

    std::vector<std::string> reasons;
    const auto messages = logMessages(home);
    for (std::size_t i = linesBefore; i < messages.size(); ++i) {
      if (messages[i].find("regenerating") != std::string::npos) reasons.push_back(messages[i]);
    }
    if (c.reasonPrefix.empty()) {
      EXPECT_TRUE(reasons.empty()) << agent.describe();
    } else {
      ASSERT_EQ(reasons.size(), 1u) << agent.describe();
      EXPECT_EQ(reasons[0].rfind(c.reasonPrefix, 0), 0u) << reasons[0];
      EXPECT_EQ(reasons[0].substr(reasons[0].size() - 14), ", regenerating") << reasons[0];
      if (!expiring.empty()) {
        EXPECT_EQ(reasons[0], "[marvek-print] TLS server cert expires " + expiring + ", regenerating");
      }
    }
  }
}

TEST(AgentCertRenewalTest, NewLANAddressRenewsServerCert) {
  const std::vector<std::string> lan = printagent::tls::LocalIPv4SANs();
  if (lan.empty()) GTEST_SKIP() << "this machine has no LAN IPv4 address";

  AgentHome home;
  const std::string dir = home.root() + "/tls";
  ASSERT_NO_FATAL_FAILURE(makeCertificates(home, dir));  // bound to loopback: no LAN names
  const std::string ca = fileText(dir + "/ca.pem");
  // Surrounding spaces still mean all interfaces. The test dials loopback only.
  auto argsFor = [&](int port) {
    return std::vector<std::string>{"-port", std::to_string(port), "-tls-dir", dir, "-bind", " 0.0.0.0 "};
  };
  const std::string lanChanged = "[marvek-print] LAN IP changed, regenerating server TLS cert";

  std::string renewedCert;
  {
    const int port = testsupport::freePort();
    const std::string portText = std::to_string(port);
    AgentProcess agent(home, argsFor(port));
    ASSERT_TRUE(agent.waitHealthy(port, dir + "/ca.pem")) << agent.describe();
    EXPECT_EQ(countLogLines(home, lanChanged), 1) << agent.describe();

    auto names = opensslOutput({"x509", "-noout", "-ext", "subjectAltName", "-in", dir + "/cert.pem"});
    ASSERT_TRUE(names.ok()) << names.error().text();
    for (const std::string& ip : lan) EXPECT_NE(names->find("IP Address:" + ip + "\n"), std::string::npos) << *names;
    EXPECT_EQ(fileText(dir + "/ca.pem"), ca);

    // One bridge line per LAN address, in order, after the listening line.
    std::vector<std::string> bridges;
    for (const std::string& m : logMessages(home)) {
      if (m.rfind("[marvek-print] LAN bridge: ", 0) == 0) bridges.push_back(m);
    }
    ASSERT_EQ(bridges.size(), lan.size());
    for (std::size_t i = 0; i < lan.size(); ++i) {
      const std::string url = "https://" + lan[i] + ":" + portText;
      EXPECT_EQ(bridges[i],
                "[marvek-print] LAN bridge: " + url + " (iPad/other devices must install CA from " + url + "/ca.pem)");
    }
    renewedCert = fileText(dir + "/cert.pem");
  }

  // The next start finds every name and keeps the certificate.
  const int port = testsupport::freePort();
  AgentProcess again(home, argsFor(port));
  ASSERT_TRUE(again.waitHealthy(port, dir + "/ca.pem")) << again.describe();
  EXPECT_EQ(countLogLines(home, lanChanged), 1) << again.describe();
  EXPECT_EQ(fileText(dir + "/cert.pem"), renewedCert);
}

}  // namespace
}  // namespace agenttest

namespace agenttest {
namespace {

// A TLS folder another local user can write is refused before any of its
// files is read or served: they could plant a CA we sign with, or make
// /ca.pem a link to the cashier's private files.
TEST(AgentTLSFolderTest, AFolderOrFileSomeoneElseControlsIsRefused) {
  AgentHome home;
  const std::string secret = home.root() + "/id_ed25519";
  std::ofstream(secret) << "PRIVATE KEY OF THE CASHIER\n";
  const struct {
    const char* name;
    std::function<bool(const std::string& dir)> prepare;  // false: cannot be arranged here
    std::string error;  // after "tls dir <dir>: "; "" when the agent starts
  } cases[] = {
      {"another user's folder",
       [](const std::string& dir) { return ::chown(dir.c_str(), 4242, 4242) == 0; },
       "owned by another user (uid 4242), who could replace the CA and keys in it; pass -tls-dir with a folder of "
       "your own, or leave it out for the default folder"},
      {"a folder everybody may write", [](const std::string& dir) { return ::chmod(dir.c_str(), 0777) == 0; },
       "group or others may write to it (mode 0777), so another user could replace the CA and keys in it; run "
       "chmod 700 on it, or pass -tls-dir with a folder of your own"},
      {"a folder its group may write", [](const std::string& dir) { return ::chmod(dir.c_str(), 0770) == 0; },
       "group or others may write to it (mode 0770)"},
      {"ca.pem a link to a private file",
       [&](const std::string& dir) {
         std::remove((dir + "/ca.pem").c_str());
         return ::symlink(secret.c_str(), (dir + "/ca.pem").c_str()) == 0;
       },
       "ca.pem is a symbolic link, not the file itself; remove it (the agent then makes it anew) or pass -tls-dir "
       "with a folder of your own"},
      {"ca-key.pem another user's",
       [](const std::string& dir) { return ::chown((dir + "/ca-key.pem").c_str(), 4242, 4242) == 0; },
       "ca-key.pem is owned by another user (uid 4242)"},
      {"our own folder, readable by others", [](const std::string& dir) { return ::chmod(dir.c_str(), 0755) == 0; },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home.root() + "/tls" + std::to_string(n++);
    makeCertificates(home, dir);
    if (!c.prepare(dir)) {
      std::printf("skipped here (needs root): %s\n", c.name);
      continue;
    }
    const std::string ca = fileText(dir + "/ca.pem");
    const auto run = testsupport::runAgent(home, {"-tls-dir", dir, "-no-tls", "-install-cert"});
    ASSERT_EQ(run.status, 1) << run.err;
    if (c.error.empty()) {
      EXPECT_EQ(home.agentLog().find("tls dir " + dir + ":"), std::string::npos) << home.agentLog();
      continue;
    }
    const std::string want = "tls dir " + dir + ": " + c.error;
    EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
    EXPECT_NE(home.agentLog().find(want), std::string::npos) << home.agentLog();
    EXPECT_EQ(fileText(dir + "/ca.pem"), ca) << "nothing written";
  }
  EXPECT_EQ(fileText(secret), "PRIVATE KEY OF THE CASHIER\n");
}

}  // namespace
}  // namespace agenttest
