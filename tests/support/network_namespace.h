// A network namespace of the test's own, with virtual interfaces, removed
// again on every path. The test thread can step inside it: sockets it then
// opens and processes it then starts live in the namespace.
#pragma once

#include <string>
#include <vector>

#include "printagent/base/process.h"

namespace testsupport {

class NetworkNamespace {
 public:
  NetworkNamespace();
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // Empty when namespaces can be made here (root and the ip command), else
  // why not, for a skip.
  static std::string unavailable();

  printagent::base::CommandOutput create();
  // ip -n <namespace> <args...>
  printagent::base::CommandOutput ip(std::vector<std::string> args) const;
  // A virtual interface: a dummy one where the kernel has them, else a bridge
  // without ports (up and addressable all the same).
  printagent::base::CommandOutput addLink(const std::string& link) const;

  // Moves the calling thread into the namespace until the object goes.
  class Inside {
   public:
    explicit Inside(const NetworkNamespace& ns);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    // Empty once inside, else why not.
    const std::string& failure() const { return failure_; }

   private:
    int home_ = -1;  // the namespace to return to
    std::string failure_;
  };

 private:
  std::string name_;
  bool created_ = false;
};

}  // namespace testsupport
