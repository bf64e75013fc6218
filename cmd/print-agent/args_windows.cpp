#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform.h"
#include "printagent/base/windows.h"

namespace printagent::agent {

// main's argv is in the ANSI code page, which cannot hold every path (a user
// name outside it, for one); the wide command line can.
std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(base::fromWide(wide[i]));
  ::LocalFree(wide);
  return args;
}

void useBinaryStdio() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace printagent::agent
