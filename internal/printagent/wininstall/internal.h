// The steps the install procedure is made of. Package-internal: used by
// install.cpp and by the installer's tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "printagent/base/error.h"
#include "printagent/base/process.h"
#include "printagent/base/product.h"
#include "printagent/tls/interfaces.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace printagent::wininstall {

using std::chrono::milliseconds;

// Names the installer shares with the scripts and the system.
inline constexpr const char* kTaskName = "MarvekPrintAgent";
inline constexpr const char* kAgentExeName = "marvek-print.exe";

// ---- commands and addresses (run_helpers) ----

// Runs a system command (on Windows the one in System32, never one found on
// PATH) with a hidden window, collecting its output as UTF-8.
base::CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args);

// Starts the agent detached and hidden; fails only when it cannot be created.
base::Result<base::DetachedChild> launchAgentProcess(const std::string& exePath, const std::string& tlsDir);

// The LAN IPv4 address shown to the user: the first the certificate names
// that is not link-local, or empty.
std::string firstLANIPv4();
// The same choice over a given interface list.
std::string firstLANIPv4(const std::vector<tls::NetInterface>& interfaces);

// ---- agent process control and autostart (agent_control) ----

// Ends the logon task's instance and every running agent; outcome ignored.
void stopExistingAgent();

// The start script's bytes for these paths. ASCII paths are written as they
// are; others through %~dp0 (the script's folder) or %LOCALAPPDATA%, so that
// cmd reads the same path back whatever its code page.
base::Result<std::string> startScriptText(const std::string& scriptPath, const std::string& exePath,
                                          const std::string& tlsDir, const std::string& localAppData);
// Writes it with this process's LOCALAPPDATA.
base::Error writeStartScript(const std::string& scriptPath, const std::string& exePath, const std::string& tlsDir);

// agent-paths.cmd in the install folder: the TLS folder and the install log
// of the installing account, as `set` lines diagnose.cmd calls, written so
// that cmd reads them back in any code page (see startScriptText).
base::Result<std::string> agentPathsText(const std::string& pathsFile, const std::string& tlsDir,
                                         const std::string& installLog, const std::string& localAppData);
base::Error writeAgentPaths(const std::string& installDir, const std::string& tlsDir);

// Registers the logon task that runs the start script.
base::Error registerLogonTask(const std::string& scriptPath);

// True when the file can be opened for reading.
bool fileReadyToRun(const std::string& path);

// Waits until the file can be opened, at most `checks` times with `pause`
// after each failed check (about 10 s with the defaults).
void awaitDefenderScan(const std::string& path, int checks = 20, milliseconds pause = milliseconds(500));

// Kills running agents, then starts a fresh one.
base::Result<base::DetachedChild> launchAgentNow(const std::string& exePath, const std::string& tlsDir);

// Puts the staged executable in place while the old agent may still run:
// the old file is moved aside to <exe>.old (tried `attempts` times), then the
// staging file renamed to exe. When the old file cannot be moved, the old
// agent is left as it is, the staging file is removed and the error says
// the file is in use.
base::Error activateAgent(const std::string& staging, const std::string& exe, int attempts = 20,
                          milliseconds pause = milliseconds(250));
// Removes <exe>.old once its agent has been stopped; best effort.
void removeOldAgent(const std::string& exe);

// A UTF-8 path for std::filesystem.
std::filesystem::path toPath(const std::string& utf8);

// ---- install log (install_log) ----

void logStep(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string installLogPath();
std::string agentLogPath();

// ---- health wait (healthcheck) ----

// Where and how fast the health wait asks; tests shorten the times and
// point it at their own listener.
struct HealthProbe {
  int port = 9110;
  milliseconds attemptTimeout = milliseconds(3000);  // connect, handshake, request, answer
  milliseconds pause = milliseconds(500);            // after each unsuccessful attempt
};

// Polls https://127.0.0.1:9110/health until it answers 200 with "ok" or the
// limit passes; the error is a sentence for the user. When the agent that
// was started is given and ends meanwhile, the wait stops at once.
base::Error awaitAgentHealth(milliseconds limit, const HealthProbe& probe = {},
                               const base::DetachedChild* agent = nullptr);

// Adds the system's trusted root certificates to an OpenSSL context
// (healthcheck_windows / healthcheck_linux).
base::Error loadTrustedRoots(ssl_ctx_st* ctx);

// ---- diagnose script (diagnose) ----

// The diagnose script, byte for byte: diagnose.cmd.in, embedded at build time.
extern const std::string_view kDiagnoseScript;
base::Error writeDiagnoseScript(const std::string& installDir);

}  // namespace printagent::wininstall
