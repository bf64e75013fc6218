#include <windows.h>

#include <cstdlib>

#include "printagent/base/env.h"
#include "printagent/base/unicode.h"

namespace printagent::base {

std::string getEnv(const char* name) {
  auto wide = utf8ToUtf16(name);
  if (!wide.ok()) return {};
  const wchar_t* value = _wgetenv(reinterpret_cast<const wchar_t*>(wide->c_str()));
  if (!value) return {};
  return utf16ToUtf8(reinterpret_cast<const char16_t*>(value));
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);  // ends in a backslash
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  std::u16string path(reinterpret_cast<const char16_t*>(buf), n);
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  return utf16ToUtf8(path);
}

}  // namespace printagent::base
