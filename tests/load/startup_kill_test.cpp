// The agent killed at random moments while it writes its certificates: the
// TLS folder must never be left with a truncated or unusable file, and the
// next start must serve.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/https_client.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every certificate or key file present parses completely and, with
// checkPairs, the pairs that are both present belong together.
std::string folderProblem(const std::string& dir, bool checkPairs) {
  auto loadCert = [](const fs::path& p) -> X509* {
    BIO* bio = BIO_new_file(p.c_str(), "r");
    X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return x;
  };
  auto loadKey = [](const fs::path& p) -> EVP_PKEY* {
    BIO* bio = BIO_new_file(p.c_str(), "r");
    EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return k;
  };
  for (const auto& [certName, keyName] : {std::pair{"cert.pem", "key.pem"}, std::pair{"ca.pem", "ca-key.pem"}}) {
    const fs::path cert = fs::path(dir) / certName, key = fs::path(dir) / keyName;
    X509* x = fs::exists(cert) ? loadCert(cert) : nullptr;
    EVP_PKEY* k = fs::exists(key) ? loadKey(key) : nullptr;
    std::string problem;
    if (fs::exists(cert) && !x) problem = std::string(certName) + " does not parse";
    if (fs::exists(key) && !k) problem = std::string(keyName) + " does not parse";
    if (checkPairs && problem.empty() && x && k && X509_check_private_key(x, k) != 1) {
      problem = std::string(certName) + " and " + keyName + " do not match";
    }
    X509_free(x);
    EVP_PKEY_free(k);
    if (!problem.empty()) return problem;
  }
  return {};
}

TEST(StartupKill, CertificateFilesSurviveKillsAtRandomMoments) {
  testsupport::AgentHome home;
  const std::string tlsDir = home.root() + "/tls";
  std::mt19937 rng(20261215);
  for (int round = 0; round < 50; ++round) {
    // Alternate between a first start (nothing there) and a forced renewal.
    std::vector<std::string> args = {"-port", std::to_string(testsupport::freePort()), "-tls-dir", tlsDir};
    if (round % 2 == 0) {
      fs::remove_all(tlsDir);
    } else {
      args.push_back("-tls-regen");
    }
    {
      testsupport::AgentProcess agent(home, args);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
      agent.kill();
    }
    // A kill between the two files of a pair leaves them apart (no order of
    // two renames avoids that); the next start mends it. No file is torn.
    const std::string problem = folderProblem(tlsDir, /*checkPairs=*/false);
    ASSERT_EQ(problem, "") << "round " << round;
  }
  // The next plain start serves with what the kills left behind, and leaves
  // every pair together.
  const int port = testsupport::freePort();
  testsupport::AgentProcess agent(home, {"-port", std::to_string(port), "-tls-dir", tlsDir});
  EXPECT_TRUE(agent.waitHealthy(port, tlsDir + "/ca.pem")) << agent.describe();
  EXPECT_EQ(folderProblem(tlsDir, /*checkPairs=*/true), "");
}

TEST(StartupKill, ServerKeyOfAnotherCertificateIsRenewed) {
  // What a kill between writing cert.pem and key.pem leaves behind.
  testsupport::AgentHome home;
  const std::string tlsDir = home.root() + "/tls", otherDir = home.root() + "/other";
  for (const auto& dir : {tlsDir, otherDir}) {
    testsupport::AgentRun run = testsupport::runAgent(home, {"-no-tls", "-install-cert", "-tls-dir", dir});
    ASSERT_EQ(run.status, 1) << run.err;  // certificates made, nothing served
  }
  fs::copy_file(otherDir + "/key.pem", tlsDir + "/key.pem", fs::copy_options::overwrite_existing);
  const int port = testsupport::freePort();
  testsupport::AgentProcess agent(home, {"-port", std::to_string(port), "-tls-dir", tlsDir});
  EXPECT_TRUE(agent.waitHealthy(port, tlsDir + "/ca.pem")) << agent.describe();
  EXPECT_TRUE(testsupport::awaitLogLine(home, "[marvek-print] TLS server key does not match its cert, regenerating"));
  EXPECT_EQ(folderProblem(tlsDir, /*checkPairs=*/true), "");
}

}  // namespace
