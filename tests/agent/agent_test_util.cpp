#include "agent_test_util.h"

#include <regex>
#include <sstream>
#include <thread>

#include "printagent/base/process.h"

namespace agenttest {

using namespace std::chrono_literals;

bool isLogLine(const std::string& line) {
  static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  return std::regex_match(line, stamped);
}

std::vector<std::string> logMessages(const AgentHome& home) {
  std::vector<std::string> messages;
  for (const std::string& line : home.agentLogLines()) {
    EXPECT_TRUE(isLogLine(line)) << line;
    messages.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return messages;
}

int countLogLines(const AgentHome& home, const std::string& text) {
  int n = 0;
  for (const std::string& line : home.agentLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

std::string expectedUsage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -allow-origin string\n"
         "    \tcomma-separated origins allowed to call the agent (empty: any origin)\n"
         "  -bind string\n"
         "    \tlisten address (127.0.0.1 local only, 0.0.0.0 for LAN) (default \"127.0.0.1\")\n"
         "  -install-cert\n"
         "    \tinstall local CA into OS trust store (macOS keychain / Windows Trusted Root) and exit\n"
         "  -no-tls\n"
         "    \tserve plain HTTP only (legacy local HTTP POS)\n"
         "  -port int\n"
         "    \tlisten port (default 9110)\n"
         "  -tls\n"
         "    \tserve HTTPS with auto self-signed cert (required for HTTPS POS pages) (default true)\n"
         "  -tls-dir string\n"
         "    \tdirectory for TLS cert (default: OS user config dir)\n"
         "  -tls-regen\n"
         "    \tregenerate self-signed cert\n"
         "  -tls-san string\n"
         "    \textra cert SANs (comma-separated IPs/hostnames for LAN/iPad)\n"
         "  -version\n"
         "    \tprint version and exit\n";
}

printagent::base::Result<std::string> opensslOutput(const std::vector<std::string>& args) {
  auto result = printagent::base::runCommand("openssl", args);
  if (result.error) return printagent::base::Error("openssl: " + result.error.text() + "\n" + result.output);
  return std::move(result.output);
}

printagent::base::Error openssl(const std::vector<std::string>& args) { return opensslOutput(args).error(); }

std::string makeUnrelatedCA(const std::string& dir) {
  const std::string ca = dir + "/other-ca.pem";
  const auto err = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", dir + "/other-ca-key.pem", "-out", ca, "-subj", "/CN=Unrelated CA", "-days",
                            "2"});
  EXPECT_FALSE(err) << err.text();
  return ca;
}

void abortedHandshake(int port, const std::string& unrelatedCA) {
  testsupport::ClientOptions options;
  options.caFile = unrelatedCA;
  testsupport::HttpClient client(port, options);
  const auto err = client.connect();
  EXPECT_TRUE(err) << "a client without the agent's CA must not complete the handshake";
}

void ServingAgentTest::start(std::vector<std::string> args, bool tls) {
  args.insert(args.begin(), {"-port", std::to_string(port), "-tls-dir", tlsDir()});
  agent = std::make_unique<AgentProcess>(home, args);
  ASSERT_TRUE(agent->waitHealthy(port, tls ? caFile() : "")) << agent->describe();
}

std::unique_ptr<testsupport::HttpClient> ServingAgentTest::client(bool tls) const {
  testsupport::ClientOptions options;
  if (tls) options.caFile = caFile();
  return std::make_unique<testsupport::HttpClient>(port, options);
}

}  // namespace agenttest
