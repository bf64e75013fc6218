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

// Where the installer's agent answers; the agent passes its own address.
inline constexpr const char* kDefaultHealthURL = "https://127.0.0.1:9110/health";

// On success Message names the store the CA went into and healthURL, the
// page that shows the browser trusting the agent.
std::pair<InstallResult, base::Error> InstallTrustedCert(const std::string& certPath,
                                                         const std::string& healthURL = kDefaultHealthURL);

}  // namespace printagent::certinstall
