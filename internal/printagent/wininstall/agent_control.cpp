// Handling the agent from outside: stopping it, its start script and logon
// task, and starting it once right away.
#include <fcntl.h>

#include <thread>

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/files_platform.h"
#include "printagent/base/strings.h"
#include "printagent/wininstall/internal.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace printagent::wininstall {

namespace {
// Inside a .cmd file % expands even between double quotes, so a literal %
// in a path must be written as %%.
std::string escapePercent(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::vector<std::string> killAgentsArgs() { return {"/F", "/IM", kAgentExeName}; }
}  // namespace

void stopExistingAgent() {
  // Both fail when nothing runs; that is the normal case on a new machine.
  runCommand("schtasks", {"/End", "/TN", kTaskName});
  runCommand("taskkill", killAgentsArgs());
}

std::string startScriptText(const std::string& exePath, const std::string& tlsDir) {
  return base::strformat("@echo off\r\nstart \"MarvekPrintAgent\" /B \"%s\" -bind 0.0.0.0 -tls-dir \"%s\"\r\n",
                         escapePercent(exePath).c_str(), escapePercent(tlsDir).c_str());
}

base::Error writeStartScript(const std::string& scriptPath, const std::string& exePath, const std::string& tlsDir) {
  return base::writeFile(scriptPath, startScriptText(exePath, tlsDir), 0755);
}

base::Error registerLogonTask(const std::string& scriptPath) {
  std::vector<std::string> args = {"/Create", "/TN", kTaskName, "/TR", scriptPath, "/SC", "ONLOGON", "/F", "/IT"};
  const std::string user(base::trimSpace(base::getEnv("USERNAME")));
  if (!user.empty()) {
    args.push_back("/RU");
    args.push_back(user);
  }
  base::CommandOutput run = runCommand("schtasks", args);
  if (run.error) {
    const std::string output(base::trimSpace(run.output));
    return base::Error::wrap("register startup task failed: " + output, run.error);
  }
  return {};
}

bool fileReadyToRun(const std::string& path) {
  const int fd = base::platformOpen(path, O_RDONLY | O_BINARY, 0);
  if (fd < 0) return false;
  base::platformClose(fd);
  return true;
}

void waitForDefenderScan(const std::string& path, int checks, milliseconds pause) {
  // A freshly written executable may stay locked while the antimalware scan
  // runs; whoever uses it next reports its own error if it never opens.
  for (int i = 0; i < checks; ++i) {
    if (fileReadyToRun(path)) return;
    std::this_thread::sleep_for(pause);
  }
}

base::Error launchAgentNow(const std::string& exePath, const std::string& tlsDir) {
  runCommand("taskkill", killAgentsArgs());
  return launchAgentProcess(exePath, tlsDir);
}

}  // namespace printagent::wininstall
