// A child process for whole-program tests, with its standard output and
// error in files; killed (SIGKILL) and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // argv[0] is looked up on PATH when it has no slash. env, when given,
  // replaces this process's environment. The output files go into outDir.
  ChildProcess(std::vector<std::string> argv, const std::string& outDir,
               std::optional<std::vector<std::string>> env = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status once the process ended (128 + signal when killed by
  // one); nullopt on time-out.
  std::optional<int> waitExit(std::chrono::seconds timeout);
  bool running();
  void kill();
  pid_t pid() const { return pid_; }

  std::string out() const;
  std::string err() const;
  // The command line, its status and both outputs, for failure messages.
  std::string describe() const;

 private:
  std::vector<std::string> argv_;
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;  // -1 when it did not end in time (it is killed then)
  std::string out;
  std::string err;
};
RunResult run(std::vector<std::string> argv, const std::string& outDir, std::chrono::seconds timeout,
              std::optional<std::vector<std::string>> env = std::nullopt);

// The whole contents of a file, "" when it cannot be read.
std::string readWhole(const std::string& path);

}  // namespace testsupport
