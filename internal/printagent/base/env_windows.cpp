#include <cstdlib>

#include "printagent/base/env.h"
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

}  // namespace printagent::base
