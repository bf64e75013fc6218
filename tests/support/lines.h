// Text split into lines, as logs and consoles are read.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The lines of text without their line feeds; a last line without one counts.
inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace testsupport
