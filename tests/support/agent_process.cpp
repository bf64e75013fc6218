#include "tests/support/agent_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/https_client.h"
#include "tests/support/lines.h"
#include "tests/support/loopback.h"

namespace testsupport {

namespace {

bool canConnect(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A sanitizer build of the agent reports a fault on its standard error and
// may well go on answering; the test that ran it must fail all the same.
bool sanitizerReported(const std::string& err) {
  static const std::regex summary("SUMMARY: [A-Za-z]+Sanitizer");
  return std::regex_search(err, summary);
}

std::vector<std::string> agentCommand(std::vector<std::string> args) {
  args.insert(args.begin(), MARVEK_AGENT_PATH);
  return args;
}

}  // namespace

std::string agentBinary() { return MARVEK_AGENT_PATH; }

AgentHome::AgentHome() {
  for (const std::string& dir : {localAppData(), appData(), tempFolder(), homeFolder()}) {
    if (::mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + dir);
  }
  overrides_ = {
      {"LOCALAPPDATA", localAppData()}, {"AppData", appData()},  {"APPDATA", appData()},
      {"TMP", tempFolder()},            {"TMPDIR", tempFolder()}, {"TEMP", tempFolder()},
      {"HOME", homeFolder()},           {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_STATE_HOME", std::nullopt},
  };
}

void AgentHome::setEnv(const std::string& name, std::optional<std::string> value) {
  overrides_[name] = std::move(value);
}

std::vector<std::string> AgentHome::environment() const {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!overrides_.count(name)) env.push_back(text);
  }
  for (const auto& [name, value] : overrides_) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::string AgentHome::agentLog() const { return readWhole(logPath()); }
std::string AgentHome::bootLog() const { return readWhole(bootLogPath()); }

std::vector<std::string> AgentHome::agentLogLines() const { return lines(agentLog()); }

AgentProcess::AgentProcess(const AgentHome& home, std::vector<std::string> args)
    : home_(home), child_(agentCommand(std::move(args)), home.root(), home.environment()) {}

AgentProcess::~AgentProcess() {
  kill();
  if (sanitizerReported(err())) ADD_FAILURE() << "sanitizer report from the agent\n" << describe();
}

bool AgentProcess::running() { return child_.running(); }

pid_t AgentProcess::servingPid() const {
  std::ifstream children("/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) + "/children");
  pid_t child = 0;
  children >> child;
  return child;
}
void AgentProcess::kill() { child_.kill(); }
std::optional<int> AgentProcess::waitExit(std::chrono::seconds timeout) { return child_.waitExit(timeout); }

bool AgentProcess::waitListening(int port, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (canConnect(port)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool AgentProcess::waitHealthy(int port, const std::string& caFile, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    // Without its CA file a TLS attempt would fail the handshake and leave a
    // line in the agent log; the agent writes the file before it listens.
    if (!caFile.empty() && ::access(caFile.c_str(), R_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
      continue;
    }
    ClientOptions options;
    options.caFile = caFile;
    options.timeout = 15s;
    HttpClient client(port, options);
    auto response = client.request("GET", "/health");
    if (response.ok() && response->status == 200) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string AgentProcess::out() const { return child_.out(); }
std::string AgentProcess::err() const { return child_.err(); }

std::string AgentProcess::describe() const { return child_.describe() + "\nagent.log:\n" + home_.agentLog(); }

AgentRun runAgent(const AgentHome& home, std::vector<std::string> args, std::chrono::seconds timeout) {
  AgentProcess agent(home, std::move(args));
  const std::optional<int> status = agent.waitExit(timeout);
  agent.kill();
  return {status.value_or(-1), agent.out(), agent.err()};
}

bool awaitLogLine(const AgentHome& home, const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (home.agentLog().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace testsupport
