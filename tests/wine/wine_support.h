// Running the cross-built Windows agent under wine, in a throw-away prefix.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace winetest {

using namespace std::chrono_literals;

// Wine is slow to start a process on a busy two-core machine.
inline constexpr std::chrono::seconds kWineTimeout{120};

// The Windows agent under test: MARVEK_WINDOWS_EXE when set, else the one
// scripts/build-windows leaves in dist/windows.
std::string windowsAgentPath();

// A child process with its standard output and error in files; killed
// (SIGKILL) and reaped when the object goes.
class ChildProcess {
 public:
  // argv[0] is looked up on PATH. Output files go into outDir.
  ChildProcess(std::vector<std::string> argv, const std::string& outDir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status once the process ended (128 + signal when killed by
  // one); nullopt on time-out.
  std::optional<int> waitExit(std::chrono::seconds timeout = kWineTimeout);
  bool running();
  void kill();

  std::string out() const;
  std::string err() const;
  std::string describe() const;

 private:
  std::vector<std::string> argv_;
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;  // -1 when it did not end in time
  std::string out;
  std::string err;
};
RunResult run(std::vector<std::string> argv, const std::string& outDir,
              std::chrono::seconds timeout = kWineTimeout);

// A fresh wine prefix in a folder of the build tree, made with wineboot and
// served by one persistent wineserver until the object goes. Sets WINEPREFIX
// (and keeps wine quiet) in this process's environment, so every wine child
// started meanwhile uses it.
class WinePrefix {
 public:
  // Empties `dir` and initialises a prefix there; throws std::runtime_error
  // with wine's output when that fails.
  explicit WinePrefix(std::string dir);
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  const std::string& dir() const { return dir_; }
  // Where test output files go (outside drive C).
  std::string scratch() const { return dir_ + "/scratch"; }

  // The folders Windows programs see, as Windows paths and as Linux paths.
  const std::string& localAppData() const { return localAppData_; }
  const std::string& appData() const { return appData_; }
  const std::string& temp() const { return temp_; }
  std::string unixPath(const std::string& windowsPath) const;

 private:
  std::string dir_;
  std::string localAppData_;
  std::string appData_;
  std::string temp_;
};

// The agent executable under wine.
std::vector<std::string> wineCommand(const std::string& exe, std::vector<std::string> args);

}  // namespace winetest
