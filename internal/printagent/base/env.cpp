/*
 * Joins path parts and builds the platform text from the separators and system name that the
 * platform code supplies.
 */
#include "printagent/base/env.h"

#include "printagent/base/os_platform.h"

namespace printagent::base {

std::string joinPath(std::string_view dir, std::string_view name) {
  const PathSeparators seps = pathSeparators();
  auto isSep = [&](char c) { return seps.all.find(c) != std::string_view::npos; };
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!isSep(out.back())) out += seps.preferred;
  // Leading separators of name are dropped, so "a" and "/b" give "a/b"; only an empty dir leaves
  // name untouched.
  std::size_t skip = 0;
  while (skip < name.size() && isSep(name[skip])) ++skip;
  out.append(name.substr(skip));
  return out;
}

// MARVEK_ARCH comes from the build: the processor it targets (amd64, arm64).
std::string platformText() { return std::string(osName()) + "/" + MARVEK_ARCH; }

}  // namespace printagent::base
