#include "tests/installer/wine_installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "printagent/base/asio.h"
#include "tests/support/ci.h"
#include "tests/support/loopback.h"

namespace winetest {

namespace {

using printagent::tcp;

// The programs the installer runs from System32, replaced by the stand-ins.
const char* const kStandIns[] = {"schtasks", "taskkill", "netsh", "certutil"};

WinePrefix* prefix = nullptr;

std::string windowsBuildDir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("MARVEK_WINDOWS_BUILD_DIR"); dir && *dir) return dir;
  return MARVEK_DEFAULT_WINDOWS_BUILD_DIR;
}

class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> files;
    for (const char* name : {"marvek-print-agent-1.0.0-setup.exe", "marvek-print-agent-installer-empty.exe",
                             "marvek-print-agent-installer-unelevated.exe", "boxhelper.exe", "runscript.exe",
                             "wine-stubs/certutil.exe", "marvek-print.exe"}) {
      files.push_back(buildFile(name));
    }
    std::string why = missingForWine(files);
    if (why.empty() && !std::getenv("DISPLAY")) why = "no display (run under xvfb-run)";
    if (!why.empty()) return testsupport::skipProgramOrFail("wine", why);
    try {
      prefix_ = std::make_unique<WinePrefix>(MARVEK_INSTALLER_WINE_PREFIX_DIR);
    } catch (const std::exception& e) {
      FAIL() << "cannot make a wine prefix: " << e.what();
    }
    // The installer runs these by their System32 path; wine has builtin
    // versions of them, so the files alone are not enough: "n" makes wine
    // load the file that is there.
    std::string overrides = "mscoree,mshtml=;";
    for (const char* name : kStandIns) {
      const std::filesystem::path target = prefix_->unixPath(std::string("C:\\windows\\system32\\") + name + ".exe");
      std::error_code ec;
      std::filesystem::copy_file(buildFile(std::string("wine-stubs/") + name + ".exe"), target,
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) FAIL() << "copy stand-in " << name << ": " << ec.message();
      overrides += std::string(name) + ".exe,";
    }
    // The loop leaves a trailing comma; turning it into "=" closes the name list, giving
    // "mscoree,mshtml=;schtasks.exe,taskkill.exe,netsh.exe,certutil.exe=n".
    overrides.back() = '=';
    setenv("WINEDLLOVERRIDES", (overrides + "n").c_str(), 1);
    // Set last, so a setup that returned early leaves it null and TearDown runs nothing in a
    // half-made prefix.
    prefix = prefix_.get();
  }
  void TearDown() override {
    if (prefix) killAgents();
    prefix = nullptr;
    prefix_.reset();
  }

 private:
  std::unique_ptr<WinePrefix> prefix_;
};

// Registered during static initialization, before main runs the tests; gtest owns and deletes the
// object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

// A bare TCP connect, with no TLS or request; any exception counts as no answer.
bool agentAnswers() {
  try {
    printagent::net::io_context io;
    tcp::socket socket(io);
    socket.connect(testsupport::loopback(9110));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

WinePrefix* installerPrefix() { return prefix; }

std::string buildFile(const std::string& name) { return windowsBuildDir() + "/" + name; }

// Expects an absolute path: "/tmp/a" becomes "Z:\tmp\a".
std::string windowsPath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

RunResult runWindows(const std::string& exe, std::vector<std::string> args, std::chrono::seconds timeout) {
  return run(wineCommand(buildFile(exe), std::move(args)), prefix->scratch(), timeout);
}

void killAgents() {
  runWindows("wine-stubs/taskkill.exe", {"/F", "/IM", "marvek-print.exe"});
  // Sleeps at most 200 times 50 ms, 10 seconds, then returns even if the port still answers.
  for (int i = 0; i < 200 && agentAnswers(); ++i) std::this_thread::sleep_for(50ms);
}

}  // namespace winetest
