// Running the cross-built Windows agent under wine, in a throw-away prefix.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace winetest {

using namespace std::chrono_literals;

// Wine is slow to start a process on a busy two-core machine.
inline constexpr std::chrono::seconds kWineTimeout{120};

// The Windows agent under test: MARVEK_WINDOWS_EXE when set, else the one
// scripts/build-windows leaves in dist/windows.
std::string windowsAgentPath();

using testsupport::ChildProcess;
using testsupport::RunResult;

// Runs a program (wine, its tools, mingw's binutils) to its end.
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

// Why the wine tests cannot run: the first of files that is missing, or
// wine itself; empty when all is there. With testsupport::skipProgramOrFail.
std::string missingForWine(const std::vector<std::string>& files);

// The agent executable under wine.
std::vector<std::string> wineCommand(const std::string& exe, std::vector<std::string> args);

}  // namespace winetest
