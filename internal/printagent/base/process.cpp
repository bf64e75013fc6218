#include "printagent/base/process.h"

namespace printagent::base {

namespace {
// Quotes one argument the way CommandLineToArgvW and the C runtime read it
// back: backslashes are literal unless they precede a quote.
void appendQuoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}
}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  appendQuoted(line, program);
  for (const auto& arg : args) {
    line += ' ';
    appendQuoted(line, arg);
  }
  return line;
}

}  // namespace printagent::base
