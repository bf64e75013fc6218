#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform.h"
#include "printagent/base/windows.h"

namespace printagent::agent {

std::FILE* openAppendLog(const std::string& path) {
  auto wide = base::toWide(path);
  if (!wide.ok()) return nullptr;
  // Binary, so lines end in a bare line feed like every other log of ours;
  // not inherited, so child processes cannot hold the log open.
  const int fd = ::_wopen(wide->c_str(),
                          _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = ::_fdopen(fd, "ab");
  if (!file) ::_close(fd);
  return file;
}

}  // namespace printagent::agent
