#include "tests/support/private_cupsd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "printagent/base/process.h"
#include "printagent/base/strings.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// cupsd and lpadmin live in sbin, which a test's PATH may lack.
std::string findProgram(const std::string& name) {
  std::vector<std::string> dirs = printagent::base::split(std::getenv("PATH") ? std::getenv("PATH") : "", ':');
  dirs.insert(dirs.end(), {"/usr/sbin", "/sbin", "/usr/local/sbin"});
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

bool socketAnswers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

PrivateCupsd::PrivateCupsd() : socketPath_(dir_.file("cups.sock")) {}

PrivateCupsd::~PrivateCupsd() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string PrivateCupsd::start() {
  const std::string cupsd = findProgram("cupsd");
  if (cupsd.empty()) return "cupsd is not installed (Debian package cups)";
  if (geteuid() != 0) return "a private cupsd needs root here";

  // The scheduler drops to its own user for backends, which must reach the
  // spool below this folder.
  const std::string root = dir_.path();
  chmod(root.c_str(), 0755);
  for (const char* sub : {"spool", "spool/tmp", "cache", "state", "log"}) {
    const std::string path = root + "/" + sub;
    mkdir(path.c_str(), 0755);
  }
  const std::string filesConf = root + "/cups-files.conf";
  const std::string cupsdConf = root + "/cupsd.conf";
  const bool written = writeText(filesConf,
                                 "ServerRoot " + root + "\n"
                                 "RequestRoot " + root + "/spool\n"
                                 "TempDir " + root + "/spool/tmp\n"
                                 "CacheDir " + root + "/cache\n"
                                 "StateDir " + root + "/state\n"
                                 "AccessLog " + root + "/log/access_log\n"
                                 "ErrorLog " + root + "/log/error_log\n"
                                 "PageLog " + root + "/log/page_log\n"
                                 "Printcap " + root + "/printcap\n"
                                 "ServerKeychain " + root + "/ssl\n"
                                 "SystemGroup root\n") &&
                       writeText(cupsdConf,
                                 "Listen " + socketPath_ + "\n"
                                 "LogLevel info\n"
                                 "Browsing No\n"
                                 "BrowseLocalProtocols none\n"
                                 "DefaultAuthType None\n"
                                 "WebInterface No\n"
                                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                 "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                                 "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  if (!written) return "cannot write the cupsd configuration in " + root;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string outPath = root + "/log/cupsd.out";
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> args = {cupsd, "-f", "-c", cupsdConf, "-s", filesConf};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, cupsd.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return "cannot start cupsd: " + std::string(std::strerror(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!socketAnswers(socketPath_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream out(outPath);
      std::stringstream text;
      text << out.rdbuf();
      return "cupsd exited at start: " + text.str() + errorLog();
    }
    if (std::chrono::steady_clock::now() > deadline) return "cupsd did not open its socket within 15 s\n" + errorLog();
    std::this_thread::sleep_for(50ms);
  }
  setenv("CUPS_SERVER", socketPath_.c_str(), 1);
  return "";
}

std::string PrivateCupsd::addRawQueue(const std::string& name, const std::string& deviceUri) {
  const std::string lpadmin = findProgram("lpadmin");
  if (lpadmin.empty()) return "lpadmin is not installed (Debian package cups-client)";
  // No model: the queue has no driver and passes jobs unchanged.
  const auto result = printagent::base::runCommand(
      lpadmin, {"-h", socketPath_, "-p", name, "-E", "-v", deviceUri, "-o", "printer-is-shared=false"});
  if (result.error) return "lpadmin: " + result.error.text() + ": " + result.output;
  return "";
}

std::string PrivateCupsd::errorLog() const {
  std::ifstream in(dir_.file("log/error_log"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testsupport
