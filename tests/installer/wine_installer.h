// What the installer's wine tests share: one wine prefix for the whole run
// with the stand-ins for schtasks, taskkill, netsh and certutil in its
// system32 (used instead of wine's own), the Windows build's files, and the
// agent those tests install.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/wine/wine_support.h"

namespace winetest {

// The prefix, or null when the wine tests are skipped.
WinePrefix* installerPrefix();

// A file of the Windows build (scripts/build-windows): the installers, the
// agent they embed and the test programs.
std::string buildFile(const std::string& name);

// Z: maps the Linux root in every wine prefix.
std::string windowsPath(const std::string& unixPath);

// Runs a Windows program of the build to its end.
RunResult runWindows(const std::string& exe, std::vector<std::string> args,
                     std::chrono::seconds timeout = kWineTimeout);

// Ends every running marvek-print.exe (through the taskkill stand-in) and
// waits until 127.0.0.1:9110 no longer answers.
void killAgents();

}  // namespace winetest
