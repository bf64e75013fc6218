#include "tests/wine/wine_support.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "printagent/base/strings.h"

namespace winetest {

namespace {

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Runs a wine tool to its end; throws with its output when it fails.
std::string runOrThrow(std::vector<std::string> argv, const std::string& outDir,
                       std::chrono::seconds timeout = kWineTimeout) {
  const RunResult result = run(argv, outDir, timeout);
  if (result.status != 0) {
    throw std::runtime_error(joinArgs(argv) + " failed (status " + std::to_string(result.status) +
                             ")\nstdout:\n" + result.out + "\nstderr:\n" + result.err);
  }
  return result.out;
}

}  // namespace

std::string windowsAgentPath() {
  if (const char* exe = std::getenv("MARVEK_WINDOWS_EXE"); exe && *exe) return exe;
  return MARVEK_DEFAULT_WINDOWS_EXE;
}

std::string missingForWine(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (!std::filesystem::exists(file)) return file + " is missing (build it with scripts/build-windows)";
  }
  if (std::system("command -v wine >/dev/null 2>&1") != 0) return "wine is not installed";
  return "";
}

RunResult run(std::vector<std::string> argv, const std::string& outDir, std::chrono::seconds timeout) {
  return testsupport::run(std::move(argv), outDir, timeout);
}

std::vector<std::string> wineCommand(const std::string& exe, std::vector<std::string> args) {
  std::vector<std::string> argv = {"wine", exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

WinePrefix::WinePrefix(std::string dir) : dir_(std::move(dir)) {
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(scratch());
  setenv("WINEPREFIX", dir_.c_str(), 1);
  setenv("WINEDEBUG", "-all", 1);
  // No Mono or Gecko: nothing here needs them, and wine would offer to
  // download them.
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);

  // One server for the whole run, so each wine start stays short.
  runOrThrow({"wineserver", "-p"}, scratch());
  runOrThrow({"wineboot", "-i"}, scratch(), 300s);

  // Wine sets these from the prefix's user profile, whatever the Linux
  // environment says.
  const std::string env = runOrThrow({"wine", "cmd", "/c", "set"}, scratch());
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = printagent::base::toLower(line.substr(0, eq));
    const std::string value = line.substr(eq + 1);
    if (name == "localappdata") localAppData_ = value;
    if (name == "appdata") appData_ = value;
    if (name == "temp") temp_ = value;
  }
  if (localAppData_.empty() || appData_.empty() || temp_.empty()) {
    throw std::runtime_error("wine cmd /c set lacks LOCALAPPDATA, APPDATA or TEMP:\n" + env);
  }
}

WinePrefix::~WinePrefix() { run({"wineserver", "-k"}, scratch(), 60s); }

std::string WinePrefix::unixPath(const std::string& windowsPath) const {
  // Drive C is the prefix's drive_c; the tests use no other drive.
  std::string rest = windowsPath;
  if (rest.size() >= 2 && (rest[0] == 'C' || rest[0] == 'c') && rest[1] == ':') rest = rest.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return dir_ + "/drive_c" + rest;
}

}  // namespace winetest
