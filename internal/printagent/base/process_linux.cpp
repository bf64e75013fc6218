// Child processes on Linux: posix_spawn with an argument vector (no shell),
// the standard streams set up in the child, and no descriptor of ours leaking
// into it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/process.h"
#include "printagent/base/strings.h"

extern char** environ;

namespace printagent::base {

namespace {

constexpr int kNullDevice = -1;  // spawn(): standard output to /dev/null

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// A name with a slash is used as given. A bare name is searched in the PATH
// folders, skipping relative ones (".", "" or "bin"): a program planted in the
// current folder must never run in place of the system's.
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  bool foundRelative = false;
  if (!program.empty()) {
    for (const std::string& dir : split(getEnv("PATH"), ':')) {
      const std::string candidate = joinPath(dir.empty() ? "." : dir, program);
      if (!isExecutableFile(candidate)) continue;
      if (dir.empty() || dir.front() != '/') {
        foundRelative = true;
        continue;
      }
      return candidate;
    }
  }
  if (foundRelative) {
    return errorf("exec: %s: cannot run executable found relative to current directory",
                  quote(program).c_str());
  }
  return errorf("exec: %s: executable file not found in $PATH", quote(program).c_str());
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Starts path with argv[0] = program. Standard input is /dev/null; standard
// output and error both go to outputFd, or to /dev/null for kNullDevice.
Result<pid_t> spawn(const std::string& path, const std::string& program,
                    const std::vector<std::string>& args, int outputFd, bool newSession,
                    char* const* envp = environ) {
  SpawnActions actions;
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && outputFd == kNullDevice) {
    rc = posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  } else if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(actions.get(), outputFd, 1);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Descriptors opened elsewhere without O_CLOEXEC stay out of the child too.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif

  // The child starts with no blocked signals and SIGPIPE at its default, even
  // when this process blocks or ignores them.
  SpawnAttributes attr;
  sigset_t none;
  sigset_t pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &pipe);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return Error("prepare " + path + ": " + errnoText(rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), envp);
  if (rc != 0) return Error("fork/exec " + path + ": " + errnoText(rc));
  return pid;
}

int reapChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name = toLower(name.substr(0, 1)) + name.substr(1);
    return Error("signal: " + name);
  }
  return errorf("wait status %d", status);
}

ChildExit childExit(int status) {
  ChildExit exit;
  exit.crashed = WIFSIGNALED(status);
  exit.status = exit.crashed ? WTERMSIG(status) : WEXITSTATUS(status);
  const Error err = exitError(status);
  exit.text = err ? err.text() : "exit status 0";
  return exit;
}

}  // namespace

CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path.ok()) return {{}, path.error()};

  // One pipe for both streams keeps them in the order they were written.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {{}, Error("pipe: " + errnoText(errno))};
  auto pid = spawn(*path, program, args, fds[1], false);
  close(fds[1]);  // the child holds the only write end, so reading ends when it does
  if (!pid.ok()) {
    close(fds[0]);
    return {{}, pid.error()};
  }

  CommandOutput result;
  Error readErr;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readErr = Error("read output: " + errnoText(errno));
      break;
    }
  }
  close(fds[0]);

  result.error = exitError(reapChild(*pid));
  if (!result.error) result.error = readErr;
  return result;
}

CommandOutput runSystemCommand(const std::string& name, const std::vector<std::string>& args) {
  return runCommand(name, args);
}

struct DetachedChild::State {
  std::mutex mutex;
  std::optional<std::string> ended;
};

std::optional<std::string> DetachedChild::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

Result<DetachedChild> startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path.ok()) return path.error();
  // A session of its own: the terminal's Ctrl-C and hang-up do not reach it.
  auto pid = spawn(*path, program, args, kNullDevice, true);
  if (!pid.ok()) return pid.error();
  auto state = std::make_shared<DetachedChild::State>();
  // Someone must collect its status, or it stays a zombie until this
  // process exits; the reaper also tells whether it has ended.
  try {
    std::thread([child = *pid, state] {
      const Error status = exitError(reapChild(child));
      std::lock_guard lock(state->mutex);
      state->ended = status ? status.text() : "exit status 0";
    }).detach();
  } catch (const std::system_error&) {
    // The child runs; without a reaper it is collected when this process
    // exits, and it counts as running.
  }
  return DetachedChild(std::move(state));
}

Result<ChildExit> runAttached(const std::string& path, const std::vector<std::string>& args,
                              const std::string& environment, const std::function<void(const std::string&)>& onLine) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  std::string added = environment;
  envp.push_back(added.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
  auto pid = spawn(path, path, args, fds[1], false, envp.data());
  close(fds[1]);  // the child holds the only write end: reading ends when it does
  if (!pid.ok()) {
    close(fds[0]);
    return pid.error();
  }
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      onLine(pending.substr(0, end));
    }
  }
  close(fds[0]);
  if (!pending.empty()) onLine(pending);
  return childExit(reapChild(*pid));
}

bool dieWithParent(long parentId) {
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  return getppid() == parentId;  // else the parent ended before the request
}

long currentProcessId() { return getpid(); }

std::string executablePath() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

}  // namespace printagent::base
