/*
 * Reads, writes, lists and renames files on top of the platform calls, turning errno or error_code
 * into an Error that names the operation and path. Plain writes go through writeWithFlags, which
 * differs only in its open flags; writeFileAtomic shares writeAll but works on a temporary file.
 * Paths are UTF-8 strings, converted by toPath where std::filesystem is used.
 */
#include "printagent/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "printagent/base/files_platform.h"

namespace printagent::base {

namespace fs = std::filesystem;

namespace {
// Going through u8string makes the bytes count as UTF-8; a plain char string would be read in the
// system's narrow encoding on Windows.
fs::path toPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// System texts start with a capital; ours, being appended after a colon, don't.
std::string lowerFirst(std::string text) {
  // A second capital marks an abbreviation, which stays: "No such file" becomes "no such file",
  // but "IO error" is kept.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}
}  // namespace

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

namespace {
Error pathError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + errnoText(err));
}

Error writeAll(int fd, std::string_view data) {
  // One write may take only part of the data, so the loop drops what was taken and goes on; an
  // interrupted call is simply repeated.
  while (!data.empty()) {
    const long n = platformWrite(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error writeWithFlags(const std::string& path, std::string_view data, int mode, int flags) {
  const int fd = platformOpen(path, flags | O_WRONLY, mode);
  if (fd < 0) return pathError("open", path, errno);
  if (Error err = writeAll(fd, data)) {
    platformClose(fd);
    return Error("write " + path + ": " + err.text());
  }
  // Some systems report a failed write only at close, so its result counts here.
  if (platformClose(fd) != 0) return pathError("close", path, errno);
  return {};
}
}  // namespace

Result<std::string> readFile(const std::string& path) {
  const int fd = platformOpen(path, O_RDONLY, 0);
  if (fd < 0) return pathError("open", path, errno);
  return readAndClose(fd, path);
}

// Takes over fd and closes it on success and on failure; path serves only for the error text.
Result<std::string> readAndClose(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const long n = platformRead(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since closing may overwrite errno.
      const int err = errno;
      platformClose(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  platformClose(fd);
  return out;
}

Error writeFile(const std::string& path, std::string_view data, int mode) {
  return writeWithFlags(path, data, mode, O_CREAT | O_TRUNC);
}

Error appendFile(const std::string& path, std::string_view data, int mode) {
  return writeWithFlags(path, data, mode, O_CREAT | O_APPEND);
}

Error writeFileAtomic(const std::string& path, std::string_view data, int mode, FolderSync folderSync) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The counter keeps names within this process apart even if the random numbers repeat, and
  // O_EXCL refuses a name that exists. Being in the same folder keeps the rename within one file
  // system.
  const std::string tmp = path + ".tmp-" + std::to_string(rd()) + "-" + std::to_string(counter++);
  const int fd = platformOpen(tmp, O_CREAT | O_EXCL | O_WRONLY, mode);
  if (fd < 0) return pathError("open", path, errno);
  Error err = writeAll(fd, data);
  // The sync must come before the rename, or a crash could leave the new name pointing at data
  // that never reached the disk.
  if (!err && platformSync(fd) != 0) err = Error(errnoText(errno));
  // The close runs in any case, but an earlier error is kept as the reason.
  if (platformClose(fd) != 0 && !err) err = Error(errnoText(errno));
  if (err) {
    std::error_code ignored;
    fs::remove(toPath(tmp), ignored);
    return Error("write " + path + ": " + err.text());
  }
  std::error_code ec;
  fs::rename(toPath(tmp), toPath(path), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(toPath(tmp), ignored);
    return Error("rename " + path + ": " + lowerFirst(ec.message()));
  }
  if (folderSync == FolderSync::now) platformSyncDir(path);
  return {};
}

void syncFolderOf(const std::string& fileInFolder) { platformSyncDir(fileInFolder); }

Error makeDirs(const std::string& path, int mode) {
  return platformMakeDirs(path, mode);
}

Result<std::vector<std::string>> listFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(toPath(dir), ec);
  if (ec) return Error("read dir " + dir + ": " + lowerFirst(ec.message()));
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end, so the loop stops and the check after it
  // tells an error from a complete listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    // An entry whose type cannot be read is skipped rather than failing the whole listing.
    if (!it->is_regular_file(typeErr)) continue;
    const std::u8string name = it->path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  if (ec) return Error("read dir " + dir + ": " + lowerFirst(ec.message()));
  return names;
}

Error renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(toPath(from), toPath(to), ec);
  if (ec) return Error("rename " + from + ": " + lowerFirst(ec.message()));
  return {};
}

Error removeFile(const std::string& path) {
  std::error_code ec;
  // Removing a missing file returns false without setting ec, so it counts as success.
  fs::remove(toPath(path), ec);
  if (ec) return Error("remove " + path + ": " + lowerFirst(ec.message()));
  return {};
}

bool isRegularPath(const std::string& path) {
  std::error_code ec;
  // status follows symbolic links, so a link is judged by its target and a dangling one gives
  // false.
  const auto status = fs::status(toPath(path), ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

}  // namespace printagent::base
