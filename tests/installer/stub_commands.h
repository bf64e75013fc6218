// Stand-ins for the system commands the installer runs (schtasks, taskkill,
// netsh, the trust-store tools): shell scripts first on PATH that record
// every argument vector and may do a little work of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace installertest {

using testsupport::ScopedEnv;

struct Call {
  std::string program;
  std::vector<std::string> args;
};

class StubCommands {
 public:
  // Scripts go to <dir>/bin, which is put first on PATH until destruction.
  explicit StubCommands(const std::string& dir);

  // A stub that records its arguments, runs the shell snippet `body` (with
  // the arguments in "$@") and exits with `exitCode`.
  void add(const std::string& name, const std::string& body = "", int exitCode = 0);

  // Every recorded call, in order; calls(name) only those of one program.
  std::vector<Call> calls() const;
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  void clear() const;

 private:
  std::string bin_;
  std::string log_;
  std::optional<ScopedEnv> path_;
};

}  // namespace installertest
