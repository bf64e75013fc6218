// Child processes: argument vectors, never a shell. On Windows every child
// gets a hidden window and CREATE_NO_WINDOW.
#pragma once

#include <string>
#include <vector>

#include "printagent/base/error.h"

namespace printagent::base {

struct CommandOutput {
  std::string output;  // standard output and standard error, as they arrived
  Error error;         // start failure, or "exit status N"
};

// Runs the program (looked up on PATH; never in the current folder), waits
// for it without a time-out and collects its combined output. Standard input
// is the null device.
CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args);

// Starts the program and returns once it exists; standard streams go to the
// null device; the child is never waited for.
Error startDetached(const std::string& program, const std::vector<std::string>& args);

// The Windows command line for an argument vector, quoted by the standard
// rules (CommandLineToArgvW reads it back as the same vector).
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace printagent::base
