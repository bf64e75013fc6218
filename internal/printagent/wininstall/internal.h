// The steps the install procedure is made of. Package-internal: used by
// install.cpp and by the installer's tests.
#pragma once

#include <chrono>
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
inline constexpr const char* kAgentDirName = base::kProductDirName;

// ---- commands and addresses (run_helpers) ----

// Runs a system command by name with a hidden window, collecting its output.
base::CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args);

// Starts the agent detached and hidden; fails only when it cannot be created.
base::Error launchAgentProcess(const std::string& exePath, const std::string& tlsDir);

// The first LAN IPv4 address of the machine, or empty.
std::string firstLANIPv4();
// The same choice over a given interface list.
std::string firstLANIPv4(const std::vector<tls::NetInterface>& interfaces);

// ---- agent process control and autostart (agent_control) ----

// Ends the logon task's instance and every running agent; outcome ignored.
void stopExistingAgent();

// The start script's bytes for these paths.
std::string startScriptText(const std::string& exePath, const std::string& tlsDir);
base::Error writeStartScript(const std::string& scriptPath, const std::string& exePath, const std::string& tlsDir);

// Registers the logon task that runs the start script.
base::Error registerLogonTask(const std::string& scriptPath);

// True when the file can be opened for reading.
bool fileReadyToRun(const std::string& path);

// Waits until the file can be opened, at most `checks` times with `pause`
// after each failed check (about 10 s with the defaults).
void waitForDefenderScan(const std::string& path, int checks = 20, milliseconds pause = milliseconds(500));

// Kills running agents, then starts a fresh one.
base::Error launchAgentNow(const std::string& exePath, const std::string& tlsDir);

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
// limit passes; the error is a sentence for the user.
base::Error waitForAgentHealth(milliseconds limit, const HealthProbe& probe = {});

// Adds the system's trusted root certificates to an OpenSSL context
// (healthcheck_windows / healthcheck_linux).
base::Error loadTrustedRoots(ssl_ctx_st* ctx);

// ---- diagnose script (diagnose_embed) ----

// The diagnose script, byte for byte.
extern const std::string_view kDiagnoseScript;
base::Error writeDiagnoseScript(const std::string& installDir);

}  // namespace printagent::wininstall
