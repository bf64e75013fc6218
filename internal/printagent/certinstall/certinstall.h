// Adds the local CA to the system's trusted roots.
#pragma once

#include <string>
#include <utility>

#include "printagent/base/error.h"

namespace printagent::certinstall {

struct InstallResult {
  bool OK = false;
  std::string Message;  // for the user
  std::string Command;  // the command line as display text, for logs
};

std::pair<InstallResult, base::Error> InstallTrustedCert(const std::string& certPath);

}  // namespace printagent::certinstall
