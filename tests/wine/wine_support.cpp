#include "tests/wine/wine_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "printagent/base/strings.h"

extern char** environ;

namespace winetest {

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Runs a wine tool to its end; throws with its output when it fails.
std::string runOrThrow(std::vector<std::string> argv, const std::string& outDir,
                       std::chrono::seconds timeout = kWineTimeout) {
  const RunResult result = run(argv, outDir, timeout);
  if (result.status != 0) {
    throw std::runtime_error(joinArgs(argv) + " failed (status " + std::to_string(result.status) +
                             ")\nstdout:\n" + result.out + "\nstderr:\n" + result.err);
  }
  return result.out;
}

}  // namespace

std::string windowsAgentPath() {
  if (const char* exe = std::getenv("MARVEK_WINDOWS_EXE"); exe && *exe) return exe;
  return MARVEK_DEFAULT_WINDOWS_EXE;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& outDir) : argv_(std::move(argv)) {
  static std::atomic<int> counter{0};
  const std::string stem = outDir + "/child-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";

  std::vector<char*> argp;
  for (std::string& a : argv_) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), environ);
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
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

std::string ChildProcess::out() const { return readWhole(outPath_); }
std::string ChildProcess::err() const { return readWhole(errPath_); }

std::string ChildProcess::describe() const {
  return joinArgs(argv_) + (status_ ? "\nexit status: " + std::to_string(*status_) : "\nstill running") +
         "\nstdout:\n" + out() + "\nstderr:\n" + err();
}

RunResult run(std::vector<std::string> argv, const std::string& outDir, std::chrono::seconds timeout) {
  ChildProcess child(std::move(argv), outDir);
  const std::optional<int> status = child.waitExit(timeout);
  child.kill();
  return {status.value_or(-1), child.out(), child.err()};
}

std::vector<std::string> wineCommand(const std::string& exe, std::vector<std::string> args) {
  std::vector<std::string> argv = {"wine", exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

WinePrefix::WinePrefix(std::string dir) : dir_(std::move(dir)) {
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(scratch());
  setenv("WINEPREFIX", dir_.c_str(), 1);
  setenv("WINEDEBUG", "-all", 1);
  // No Mono or Gecko: nothing here needs them, and wine would offer to
  // download them.
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);

  // One server for the whole run, so each wine start stays short.
  runOrThrow({"wineserver", "-p"}, scratch());
  runOrThrow({"wineboot", "-i"}, scratch(), 300s);

  // Wine sets these from the prefix's user profile, whatever the Linux
  // environment says.
  const std::string env = runOrThrow({"wine", "cmd", "/c", "set"}, scratch());
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = printagent::base::toLower(line.substr(0, eq));
    const std::string value = line.substr(eq + 1);
    if (name == "localappdata") localAppData_ = value;
    if (name == "appdata") appData_ = value;
    if (name == "temp") temp_ = value;
  }
  if (localAppData_.empty() || appData_.empty() || temp_.empty()) {
    throw std::runtime_error("wine cmd /c set lacks LOCALAPPDATA, APPDATA or TEMP:\n" + env);
  }
}

WinePrefix::~WinePrefix() { run({"wineserver", "-k"}, scratch(), 60s); }

std::string WinePrefix::unixPath(const std::string& windowsPath) const {
  // Drive C is the prefix's drive_c; the tests use no other drive.
  std::string rest = windowsPath;
  if (rest.size() >= 2 && (rest[0] == 'C' || rest[0] == 'c') && rest[1] == ':') rest = rest.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return dir_ + "/drive_c" + rest;
}

}  // namespace winetest
