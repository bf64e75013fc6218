#include "tests/support/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/https_client.h"

extern char** environ;

namespace testsupport {

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A sanitizer build of the agent reports a fault on its standard error and
// may well go on answering; the test that ran it must fail all the same.
bool sanitizerReported(const std::string& err) {
  static const std::regex summary("SUMMARY: [A-Za-z]+Sanitizer");
  return std::regex_search(err, summary);
}

int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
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

std::vector<std::string> AgentHome::agentLogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(agentLog());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

AgentProcess::AgentProcess(const AgentHome& home, std::vector<std::string> args)
    : home_(home), args_(std::move(args)) {
  static std::atomic<int> counter{0};
  const std::string stem = home.root() + "/agent-" + std::to_string(counter++);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";

  std::vector<std::string> argv = {agentBinary()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> argp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env = home.environment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
}

AgentProcess::~AgentProcess() {
  kill();
  if (sanitizerReported(err())) ADD_FAILURE() << "sanitizer report from the agent\n" << describe();
}

bool AgentProcess::running() {
  if (status_) return false;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    status_ = decodeStatus(raw);
    return false;
  }
  return done == 0;
}

void AgentProcess::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) == pid_) status_ = decodeStatus(raw);
}

std::optional<int> AgentProcess::waitExit(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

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

std::string AgentProcess::out() const { return readWhole(outPath_); }
std::string AgentProcess::err() const { return readWhole(errPath_); }

std::string AgentProcess::describe() const {
  std::string text = "agent";
  for (const std::string& a : args_) text += " " + a;
  text += status_ ? "\nexit status: " + std::to_string(*status_) : "\nstill running";
  text += "\nstdout:\n" + out() + "\nstderr:\n" + err() + "\nagent.log:\n" + home_.agentLog();
  return text;
}

AgentRun runAgent(const AgentHome& home, std::vector<std::string> args, std::chrono::seconds timeout) {
  AgentProcess agent(home, std::move(args));
  const std::optional<int> status = agent.waitExit(timeout);
  agent.kill();
  return {status.value_or(-1), agent.out(), agent.err()};
}

bool waitForLogLine(const AgentHome& home, const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (home.agentLog().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace testsupport
