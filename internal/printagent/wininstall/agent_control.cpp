// Handling the agent from outside: stopping it, its start script and logon
// task, and starting it once right away.
#include <fcntl.h>

#include <filesystem>
#include <thread>

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/files_platform.h"
#include "printagent/base/strings.h"
#include "printagent/wininstall/internal.h"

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

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The folder of a path, with its trailing separator ("C:\dir\").
std::string folderOf(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

// A folder that cmd can name for the script: its path and how cmd spells it.
struct ScriptFolder {
  std::string path;
  std::string name;
};

// cmd reads a batch file in the console's code page, which the script cannot
// know, so only ASCII reads back the same everywhere. An ASCII path is
// written as it is; any other through a folder cmd names for us, when the
// rest of the path is ASCII.
base::Result<std::string> scriptPathText(const std::string& path, const std::vector<ScriptFolder>& folders) {
  if (isAscii(path)) return escapePercent(path);
  for (const ScriptFolder& folder : folders) {
    const std::string& dir = folder.path;
    if (dir.empty() || !path.starts_with(dir)) continue;
    const std::string rest = path.substr(dir.size());
    // "C:\a" is no folder of "C:\ab".
    if (!isSeparator(dir.back()) && !rest.empty() && !isSeparator(rest.front())) continue;
    if (isAscii(rest)) return folder.name + escapePercent(rest);
  }
  return base::errorf("%s cannot be written so that cmd reads it back: it lies in no folder the script can name",
                      path.c_str());
}

// Moves a file aside, trying again for a while: a virus scan may hold it
// for a moment. Windows lets a running program's file be renamed, so only
// another program's open handle stops this.
base::Error moveAside(const std::string& from, const std::string& to, int attempts, milliseconds pause) {
  std::error_code ec;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    std::filesystem::remove(toPath(to), ec);  // left by an earlier update; it may still run
    std::filesystem::rename(toPath(from), toPath(to), ec);
    if (!ec) return {};
  }
  return base::Error(ec.message());
}
}  // namespace

std::filesystem::path toPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

void stopExistingAgent() {
  // Both fail when nothing runs; that is the normal case on a new machine.
  runCommand("schtasks", {"/End", "/TN", kTaskName});
  runCommand("taskkill", killAgentsArgs());
}

base::Result<std::string> startScriptText(const std::string& scriptPath, const std::string& exePath,
                                          const std::string& tlsDir, const std::string& localAppData) {
  // The task runs the script as the installing user, so LOCALAPPDATA is the
  // same; %~dp0 is the script's own folder, where the agent lies too.
  const std::vector<ScriptFolder> folders = {{folderOf(scriptPath), "%~dp0"}, {localAppData, "%LOCALAPPDATA%"}};
  auto exe = scriptPathText(exePath, folders);
  if (!exe.ok()) return exe.error();
  auto tls = scriptPathText(tlsDir, folders);
  if (!tls.ok()) return tls.error();
  return base::strformat("@echo off\r\nstart \"MarvekPrintAgent\" /B \"%s\" -bind 0.0.0.0 -tls-dir \"%s\"\r\n",
                         exe->c_str(), tls->c_str());
}

base::Error writeStartScript(const std::string& scriptPath, const std::string& exePath, const std::string& tlsDir) {
  auto text = startScriptText(scriptPath, exePath, tlsDir, base::getEnv("LOCALAPPDATA"));
  if (!text.ok()) return text.error();
  return base::writeFile(scriptPath, *text, 0755);
}

base::Result<std::string> agentPathsText(const std::string& pathsFile, const std::string& tlsDir,
                                         const std::string& installLog, const std::string& localAppData) {
  // diagnose.cmd may run under another account, whose LOCALAPPDATA is not
  // the installer's: a non-ASCII path goes by its ASCII short name first.
  const std::vector<ScriptFolder> folders = {{folderOf(pathsFile), "%~dp0"}, {localAppData, "%LOCALAPPDATA%"}};
  auto tls = scriptPathText(isAscii(tlsDir) ? tlsDir : base::shortPathName(tlsDir), folders);
  if (!tls.ok()) return tls.error();
  auto log = scriptPathText(isAscii(installLog) ? installLog : base::shortPathName(installLog), folders);
  if (!log.ok()) return log.error();
  return base::strformat(
      "@rem The installing account's folders, for diagnose.cmd; written by the installer.\r\n"
      "set \"TLS=%s\"\r\nset \"INSTALL_LOG=%s\"\r\n",
      tls->c_str(), log->c_str());
}

base::Error writeAgentPaths(const std::string& installDir, const std::string& tlsDir) {
  const std::string file = base::joinPath(installDir, "agent-paths.cmd");
  auto text = agentPathsText(file, tlsDir, installLogPath(), base::getEnv("LOCALAPPDATA"));
  if (!text.ok()) return text.error();
  return base::writeFile(file, *text, 0644);
}

base::Error registerLogonTask(const std::string& scriptPath) {
  // /TR is a command line of its own: Task Scheduler takes its first word as
  // the program, so a path with spaces must be quoted inside the value.
  const std::string command = "\"" + scriptPath + "\"";
  std::vector<std::string> args = {"/Create", "/TN", kTaskName, "/TR", command, "/SC", "ONLOGON", "/F", "/IT"};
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
  const int fd = base::platformOpen(path, O_RDONLY, 0);
  if (fd < 0) return false;
  base::platformClose(fd);
  return true;
}

void awaitDefenderScan(const std::string& path, int checks, milliseconds pause) {
  // A freshly written executable may stay locked while the antimalware scan
  // runs; whoever uses it next reports its own error if it never opens.
  for (int i = 0; i < checks; ++i) {
    if (fileReadyToRun(path)) return;
    std::this_thread::sleep_for(pause);
  }
}

base::Result<base::DetachedChild> launchAgentNow(const std::string& exePath, const std::string& tlsDir) {
  runCommand("taskkill", killAgentsArgs());
  return launchAgentProcess(exePath, tlsDir);
}

base::Error activateAgent(const std::string& staging, const std::string& exe, int attempts, milliseconds pause) {
  std::error_code ec;
  const bool hadAgent = std::filesystem::exists(toPath(exe), ec);
  if (hadAgent) {
    if (moveAside(exe, exe + ".old", attempts, pause)) {
      // The old agent stays in place and keeps running; the new bytes go.
      // The C++ runtime's cause reads "Input/output error" for a sharing
      // violation on Windows, which would only confuse here.
      std::filesystem::remove(toPath(staging), ec);
      return base::errorf("%s is in use by another program; close it and run the installer again", exe.c_str());
    }
  }
  std::filesystem::rename(toPath(staging), toPath(exe), ec);
  if (!ec) return {};
  const std::string cause = ec.message();
  if (hadAgent) std::filesystem::rename(toPath(exe + ".old"), toPath(exe), ec);  // put the old one back
  return base::errorf("rename %s %s: %s", staging.c_str(), exe.c_str(), cause.c_str());
}

void removeOldAgent(const std::string& exe) {
  // The old agent's process may take a moment to end after taskkill; a file
  // still left is removed by the next update.
  std::error_code ec;
  for (int i = 0; i < 10; ++i) {
    if (!std::filesystem::exists(toPath(exe + ".old"), ec) || std::filesystem::remove(toPath(exe + ".old"), ec)) return;
    std::this_thread::sleep_for(milliseconds(200));
  }
}

}  // namespace printagent::wininstall
