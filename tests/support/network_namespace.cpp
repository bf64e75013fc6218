#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

using printagent::base::CommandOutput;
using printagent::base::runCommand;

NetworkNamespace::NetworkNamespace() : name_("marvek-test-" + std::to_string(getpid())) {}

NetworkNamespace::~NetworkNamespace() {
  if (created_) runCommand("ip", {"netns", "del", name_});
}

std::string NetworkNamespace::unavailable() {
  if (geteuid() != 0) return "needs root to create a network namespace";
  if (runCommand("ip", {"-V"}).error) return "the ip command (iproute2) is not installed";
  return "";
}

CommandOutput NetworkNamespace::create() {
  created_ = true;  // "ip netns del" of a name that never came to be is harmless
  return runCommand("ip", {"netns", "add", name_});
}

CommandOutput NetworkNamespace::ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"-n", name_});
  return runCommand("ip", args);
}

CommandOutput NetworkNamespace::addLink(const std::string& link) const {
  auto out = ip({"link", "add", link, "type", "dummy"});
  if (out.error) out = ip({"link", "add", link, "type", "bridge"});
  return out;
}

NetworkNamespace::Inside::Inside(const NetworkNamespace& ns) {
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/var/run/netns/" + ns.name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    failure_ = std::string("enter network namespace: ") + std::strerror(errno);
  }
  if (target >= 0) close(target);
}

NetworkNamespace::Inside::~Inside() {
  if (home_ < 0) return;
  if (failure_.empty()) setns(home_, CLONE_NEWNET);
  close(home_);
}

}  // namespace testsupport
