#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "printagent/base/files.h"
#include "printagent/base/files_platform.h"
#include "printagent/base/windows.h"

namespace printagent::base {

namespace {
// A path that cannot reach Windows (a NUL inside) gives "", which every caller refuses.
std::wstring wide(const std::string& path) {
  auto w = toWide(path);
  return w.ok() ? std::move(*w) : std::wstring();
}
}  // namespace

int platformOpen(const std::string& path, int flags, int mode) {
  const std::wstring w = wide(path);
  if (w.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Windows knows only the owner-write bit: read-only unless it is set.
  const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  // Binary: our files hold bytes, never text to translate.
  return _wopen(w.c_str(), flags | _O_BINARY | _O_NOINHERIT, pmode);
}
long platformRead(int fd, void* buf, std::size_t n) {
  return _read(fd, buf, static_cast<unsigned>(n > 1u << 30 ? 1u << 30 : n));
}
long platformWrite(int fd, const void* buf, std::size_t n) {
  return _write(fd, buf, static_cast<unsigned>(n > 1u << 30 ? 1u << 30 : n));
}
int platformClose(int fd) { return _close(fd); }
int platformSync(int fd) { return _commit(fd); }
void platformSyncDir(const std::string&) {}

Error platformMakeDirs(const std::string& path, int) {
  std::error_code ec;
  const std::filesystem::path p(wide(path));
  std::filesystem::create_directories(p, ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  if (!std::filesystem::is_directory(p, ec)) return Error("mkdir " + path + ": not a directory");
  return {};
}

// The folder's ACL, the user's own, decides who may put files there.
Result<std::string> readOwnFile(const std::string& path) { return readFile(path); }

std::string shortPathName(const std::string& path) {
  const auto longPath = toWide(path);
  if (!longPath.ok()) return path;
  const DWORD size = GetShortPathNameW(longPath->c_str(), nullptr, 0);  // asks for the size
  if (size == 0) return path;
  std::wstring out(size, L'\0');
  const DWORD n = GetShortPathNameW(longPath->c_str(), out.data(), size);
  if (n == 0 || n >= size) return path;
  out.resize(n);
  return fromWide(out);
}

}  // namespace printagent::base
