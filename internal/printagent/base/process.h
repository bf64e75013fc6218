// Child processes: argument vectors, never a shell. On Windows every child
// gets a hidden window and CREATE_NO_WINDOW.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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

// Runs a program of the operating system: on Windows the one in the system
// folder by its full path (System32\<name>.exe), never one found on PATH,
// with its output read from the OEM code page into UTF-8; elsewhere <name>
// looked up on PATH, its output as it is.
CommandOutput runSystemCommand(const std::string& name, const std::vector<std::string>& args);

// A child that runs on its own: nobody waits for it, but whoever started it
// can ask whether it has ended already.
class DetachedChild {
 public:
  struct State;  // per platform
  explicit DetachedChild(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Empty while the child runs; once it has ended, how ("exit status 1").
  std::optional<std::string> ended() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the program and returns once it exists; standard streams go to the
// null device.
Result<DetachedChild> startDetached(const std::string& program, const std::vector<std::string>& args);

// How a child ended. `crashed` when the system ended it (a signal on Linux,
// an exception or error status on Windows) rather than it exiting by itself.
struct ChildExit {
  int status = 0;        // the exit status; the signal number on Linux when crashed
  bool crashed = false;
  std::string text;      // "exit status 1", "signal: killed", "exit status 3221225477"
};

// Runs the program at path (no search) until it ends, with `environment`
// ("NAME=value") added to this process's environment for it, standard input
// the null device, and each line of its standard output and error handed to
// onLine as it arrives (without its line feed). The child should not outlive
// this process: on Windows it runs in a job that ends with it (where the
// system allows a job); on Linux the child must ask for that itself
// (dieWithParent). No console or window of its own.
Result<ChildExit> runAttached(const std::string& path, const std::vector<std::string>& args,
                              const std::string& environment, const std::function<void(const std::string&)>& onLine);

// In a child started by runAttached: ends this process when its parent
// (parentId) ends (Linux; on Windows the job does it). False when the parent
// is gone already.
bool dieWithParent(long parentId);

long currentProcessId();

// The full path of this process's executable; empty when unknown.
std::string executablePath();

// The Windows command line for an argument vector, quoted by the standard
// rules (CommandLineToArgvW reads it back as the same vector).
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace printagent::base
