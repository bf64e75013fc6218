#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& outDir,
                           std::optional<std::vector<std::string>> env)
    : argv_(std::move(argv)) {
  static std::atomic<int> counter{0};
  const std::string stem = outDir + "/child-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";

  std::vector<std::string> args = argv_;
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp;
  if (env) envp = pointers(*env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn " + argv_[0] + " failed");
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::running() {
  if (status_) return false;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    status_ = decodeStatus(raw);
    return false;
  }
  return done == 0;
}

void ChildProcess::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) == pid_) status_ = decodeStatus(raw);
}

std::optional<int> ChildProcess::waitExit(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string ChildProcess::out() const { return readWhole(outPath_); }
std::string ChildProcess::err() const { return readWhole(errPath_); }

std::string ChildProcess::describe() const {
  std::string text;
  for (const std::string& a : argv_) text += (text.empty() ? "" : " ") + a;
  text += status_ ? "\nexit status: " + std::to_string(*status_) : "\nstill running";
  return text + "\nstdout:\n" + out() + "\nstderr:\n" + err();
}

RunResult run(std::vector<std::string> argv, const std::string& outDir, std::chrono::seconds timeout,
              std::optional<std::vector<std::string>> env) {
  ChildProcess child(std::move(argv), outDir, std::move(env));
  const std::optional<int> status = child.waitExit(timeout);
  child.kill();
  return {status.value_or(-1), child.out(), child.err()};
}

}  // namespace testsupport
