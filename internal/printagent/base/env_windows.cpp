#include <cstdlib>

#include "printagent/base/env.h"
#include "printagent/base/os_platform.h"
#include "printagent/base/product.h"
#include "printagent/base/windows.h"

namespace printagent::base {

std::string getEnv(const char* name) {
  auto wide = toWide(name);
  if (!wide.ok()) return {};
  return fromWide(_wgetenv(wide->c_str()));
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);  // ends in a backslash
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  std::wstring_view path(buf, n);
  while (path.size() > 3 && path.back() == L'\\') path.remove_suffix(1);
  return fromWide(path);
}

// Only LOCALAPPDATA: without it there is no per-user folder to write to, and
// the log stays on standard error rather than landing in the current folder.
std::string agentLogDir() {
  const std::string localAppData = getEnv("LOCALAPPDATA");
  if (localAppData.empty()) return {};
  return joinPath(localAppData, kProductDirName);
}

// Windows takes both; paths we make use its own.
PathSeparators pathSeparators() { return {'\\', "\\/"}; }

const char* osName() { return "windows"; }

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace printagent::base
