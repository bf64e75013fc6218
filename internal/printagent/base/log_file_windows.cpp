#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "printagent/base/log_file_platform.h"
#include "printagent/base/windows.h"

namespace printagent::base {

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool fileId(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) { return GetFileInformationByHandle(h, &info) != 0; }

}  // namespace

int openLogFile(const std::string& path) {
  const auto wide = toWide(path);
  if (!wide.ok()) return -1;
  // Append-only access, so every write lands at the end whoever else
  // writes; shared for delete, so the file can be renamed while open;
  // not inherited, so child processes cannot hold it.
  const HANDLE h = CreateFileW(wide->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // Binary: lines end in a bare line feed like every other log of ours.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY | _O_WRONLY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

std::int64_t logFileSize(int fd) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(handleOf(fd), &size) ? static_cast<std::int64_t>(size.QuadPart) : -1;
}

bool isLogFileAt(int fd, const std::string& path) {
  const auto wide = toWide(path);
  if (!wide.ok()) return false;
  const OwnedHandle named(CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  if (!named || !fileId(handleOf(fd), a) || !fileId(named.get(), b)) return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool renameLogFile(const std::string& from, const std::string& to) {
  const auto wideFrom = toWide(from);
  const auto wideTo = toWide(to);
  if (!wideFrom.ok() || !wideTo.ok()) return false;
  return MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace printagent::base
