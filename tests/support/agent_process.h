// The real agent executable as a child process, for whole-program tests.
// Every run sees its own folders through the environment (LOCALAPPDATA,
// AppData, TMP, HOME, ...), all inside one temporary folder, so tests never
// touch the user's real logs or certificates.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

using namespace std::chrono_literals;

// Generous, because the machine running the tests may be small and busy.
inline constexpr std::chrono::seconds kAgentStartTimeout{90};

// The path of the agent executable the tests were built with.
std::string agentBinary();

// The folders an agent sees, and the environment that names them.
class AgentHome {
 public:
  AgentHome();

  const std::string& root() const { return dir_.path(); }
  std::string localAppData() const { return dir_.file("localappdata"); }
  std::string appData() const { return dir_.file("appdata"); }
  std::string tempFolder() const { return dir_.file("tmp"); }
  std::string homeFolder() const { return dir_.file("home"); }
  // Where the agent keeps agent.log, and the boot log.
  std::string logPath() const { return localAppData() + "/marvek-print-agent/agent.log"; }
  std::string bootLogPath() const { return tempFolder() + "/marvek-print-boot.log"; }

  // Changes one variable for every agent started afterwards; nullopt removes it.
  void setEnv(const std::string& name, std::optional<std::string> value);

  // The whole environment for a child: this process's, with the overrides.
  std::vector<std::string> environment() const;

  // The current contents of the two logs ("" when missing).
  std::string agentLog() const;
  std::string bootLog() const;
  std::vector<std::string> agentLogLines() const;

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> overrides_;
};

// One agent process; killed (SIGKILL) and reaped when the object goes.
class AgentProcess {
 public:
  // Starts the agent with the arguments (the program path comes first by
  // itself). Standard output and error go to files read by out()/err().
  AgentProcess(const AgentHome& home, std::vector<std::string> args);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits until 127.0.0.1:port accepts connections. False when the process
  // ended first or the time ran out (then the test's message shows why).
  bool waitListening(int port, std::chrono::seconds timeout = kAgentStartTimeout);

  // Waits until the agent serves GET /health with status 200 (TLS checked
  // against caFile when it is not empty).
  bool waitHealthy(int port, const std::string& caFile, std::chrono::seconds timeout = kAgentStartTimeout);

  // The exit status once the process ended; nullopt on time-out. A process
  // ended by a signal gives 128 + the signal number.
  std::optional<int> waitExit(std::chrono::seconds timeout = kAgentStartTimeout);
  bool running();
  void kill();
  // The process the test started: the watchdog, which serves through a
  // child of its own (servingPid; 0 while there is none).
  pid_t pid() const { return child_.pid(); }
  pid_t servingPid() const;

  std::string out() const;
  std::string err() const;
  // A short account of the process and its logs for failure messages.
  std::string describe() const;

 private:
  const AgentHome& home_;
  ChildProcess child_;
};

// Runs the agent to its end, for command-line tests.
using AgentRun = RunResult;
AgentRun runAgent(const AgentHome& home, std::vector<std::string> args,
                  std::chrono::seconds timeout = kAgentStartTimeout);

// Polls until the agent log holds a line containing text.
bool awaitLogLine(const AgentHome& home, const std::string& text, std::chrono::seconds timeout = kAgentStartTimeout);

}  // namespace testsupport
