// Environment, folders and the build's platform text.
#pragma once

#include <string>
#include <string_view>

namespace printagent::base {

// The variable's value as UTF-8, or empty when unset.
std::string getEnv(const char* name);

// The system's temporary folder: GetTempPathW on Windows; on Linux TMP,
// else TMPDIR, else /tmp.
std::string tempDir();

// Joins two path parts with the platform separator (\ on Windows).
std::string joinPath(std::string_view dir, std::string_view name);

// "<os>/<arch>", e.g. windows/amd64 or linux/amd64.
std::string platformText();

}  // namespace printagent::base
