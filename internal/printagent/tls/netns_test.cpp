// LocalIPv4SANs against real interfaces: a network namespace of our own with
// virtual interfaces and addresses, enumerated from inside it. Needs root and
// the ip command; skips otherwise. No traffic is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "printagent/base/process.h"
#include "printagent/base/strings.h"
#include "printagent/tls/names.h"

namespace printagent::tls {
namespace {

// A network namespace removed again on every path.
class TestNamespace {
 public:
  TestNamespace() : name_("marvek-tls-test-" + std::to_string(getpid())) {}
  ~TestNamespace() {
    if (created_) base::runCommand("ip", {"netns", "del", name_});
  }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  base::CommandOutput create() {
    created_ = true;  // "ip netns del" of a name that never came to be is harmless
    return base::runCommand("ip", {"netns", "add", name_});
  }

  // ip -n <namespace> <args...>
  base::CommandOutput ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-n", name_});
    return base::runCommand("ip", args);
  }

  // A virtual interface: a dummy one where the kernel has them, else a bridge
  // without ports (up and addressable all the same).
  base::CommandOutput addLink(const std::string& link) const {
    auto out = ip({"link", "add", link, "type", "dummy"});
    if (out.error) out = ip({"link", "add", link, "type", "bridge"});
    return out;
  }

  // LocalIPv4SANs as a child process that entered the namespace sees it.
  std::vector<std::string> lanAddressesInside(std::string& failure) const {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      failure = std::string("pipe: ") + std::strerror(errno);
      return {};
    }
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      std::string report;
      const int nsFd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
        report = std::string("!setns: ") + std::strerror(errno);
      } else {
        for (const std::string& address : LocalIPv4SANs()) report += address + "\n";
      }
      const ssize_t written = write(pipeFds[1], report.data(), report.size());
      _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.rfind('!', 0) == 0) {
      failure = report.empty() ? "child failed" : report;
      return {};
    }
    std::vector<std::string> out;
    for (const std::string& line : base::split(report, '\n')) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

 private:
  std::string name_;
  bool created_ = false;
};

TEST(NetnsTest, LocalIPv4SANsOnRealInterfaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (base::runCommand("ip", {"-V"}).error) GTEST_SKIP() << "the ip command (iproute2) is not installed";

  TestNamespace ns;
  if (auto out = ns.create(); out.error) {
    GTEST_SKIP() << "cannot create a network namespace here: " << out.error.text() << ": " << out.output;
  }
  for (const char* link : {"lan0", "ll0", "down0", "dup0"}) {
    if (auto out = ns.addLink(link); out.error) {
      GTEST_SKIP() << "cannot create virtual interfaces here: " << out.output;
    }
  }
  const std::vector<std::vector<std::string>> setup = {
      {"link", "set", "lo", "up"},
      {"address", "add", "192.168.77.20/24", "dev", "lan0"},
      {"address", "add", "192.168.77.21/24", "dev", "lan0"},
      {"link", "set", "lan0", "up"},
      {"address", "add", "169.254.10.20/16", "dev", "ll0"},  // automatic link-local
      {"link", "set", "ll0", "up"},
      {"address", "add", "10.99.0.5/24", "dev", "down0"},  // left down
      {"address", "add", "192.168.77.20/32", "dev", "dup0"},  // same address again
      {"link", "set", "dup0", "up"},
  };
  for (const auto& args : setup) {
    auto out = ns.ip(args);
    ASSERT_FALSE(out.error) << base::quoteList(args) << ": " << out.output;
  }
  // IPv6 may be disabled in the namespace; when it works it must not show.
  ns.ip({"address", "add", "2001:db8::5/64", "dev", "lan0", "nodad"});

  std::string failure;
  const std::vector<std::string> lan = ns.lanAddressesInside(failure);
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(lan, (std::vector<std::string>{"192.168.77.20", "192.168.77.21", "169.254.10.20"}));
}

}  // namespace
}  // namespace printagent::tls
