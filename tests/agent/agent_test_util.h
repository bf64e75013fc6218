// Shared pieces of the agent's whole-program tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "printagent/base/error.h"
#include "tests/support/agent_process.h"
#include "tests/support/https_client.h"

namespace agenttest {

using testsupport::AgentHome;
using testsupport::AgentProcess;

inline constexpr const char* kVersion = "1.0.0";

// True when the line is "YYYY/MM/DD HH:MM:SS <message>".
bool isLogLine(const std::string& line);
// The agent log's messages without their time stamps, in order.
std::vector<std::string> logMessages(const AgentHome& home);
// How many agent log lines contain the text.
int countLogLines(const AgentHome& home, const std::string& text);

// The usage text the agent prints for the program path.
std::string expectedUsage(const std::string& program);

// Runs the openssl command-line tool; the error carries its output.
printagent::base::Error openssl(const std::vector<std::string>& args);
printagent::base::Result<std::string> opensslOutput(const std::vector<std::string>& args);
// A self-signed CA that has nothing to do with the agent, as <dir>/other-ca.pem.
std::string makeUnrelatedCA(const std::string& dir);
// A TLS client that does not trust the agent: its handshake fails and the
// agent sees an aborted handshake. Gives once the attempt is over.
void abortedHandshake(int port, const std::string& unrelatedCA);

// An agent serving on a free loopback port with its TLS files in <home>/tls.
class ServingAgentTest : public ::testing::Test {
 protected:
  // Starts the agent with -port and -tls-dir added in front of args and
  // waits for /health (over TLS unless -no-tls style arguments say
  // otherwise: pass tls=false then).
  void start(std::vector<std::string> args = {}, bool tls = true);
  std::string tlsDir() const { return home.root() + "/tls"; }
  std::string caFile() const { return tlsDir() + "/ca.pem"; }
  // A client for the running agent: TLS verified against its own CA.
  std::unique_ptr<testsupport::HttpClient> client(bool tls = true) const;

  AgentHome home;
  int port = testsupport::freePort();
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace agenttest
