#include "printagent/base/env.h"

namespace printagent::base {

std::string joinPath(std::string_view dir, std::string_view name) {
#ifdef _WIN32
  constexpr char kSep = '\\';
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
#else
  constexpr char kSep = '/';
  auto isSep = [](char c) { return c == '/'; };
#endif
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!isSep(out.back())) out += kSep;
  std::size_t skip = 0;
  while (skip < name.size() && isSep(name[skip])) ++skip;
  out.append(name.substr(skip));
  return out;
}

std::string platformText() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "/amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "/arm64";
#else
  return os + "/unknown";
#endif
}

}  // namespace printagent::base
