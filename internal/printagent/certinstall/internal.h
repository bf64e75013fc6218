// The pieces behind InstallTrustedCert, shared by the platform files and the
// tests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "printagent/base/error.h"
#include "printagent/certinstall/certinstall.h"

namespace printagent::certinstall {

using Outcome = std::pair<InstallResult, base::Error>;

// One attempt at one store: false for the local machine's, true for the
// current user's.
using StoreAdder = std::function<Outcome(const std::string& certPath, bool currentUser)>;

// Trims the path, then tries the machine store and, if that fails, the
// user's. When both fail, the machine attempt's result and error are given.
Outcome installTrustedCert(const std::string& certPath, const StoreAdder& addCertStore,
                           const std::string& healthURL = kDefaultHealthURL);

// With an error: OK false and the error "<message>: <err>" with err as its
// cause. Without: the values as given.
Outcome formatResult(bool ok, const std::string& message, const std::string& command, const base::Error& err);

// One command that adds the certificate to a store.
struct StoreCommand {
  std::string program;
  std::vector<std::string> args;
  std::string display;        // for InstallResult::Command; never executed
  std::string storeLabel;     // named in the success text
  std::string silentFailure;  // the message when the command fails without output
};

// Runs the command and waits. Failure: the trimmed output (or the silent
// failure text) as message. Success: "Local CA installed to <label>.".
Outcome runStoreCommand(const StoreCommand& command);

// certutil -addstore -f [-user] Root <path>: the Windows store command.
StoreCommand certutilAddStore(const std::string& certPath, bool currentUser);

inline constexpr const char* kMachineStoreLabel = "Local Machine Trusted Root";
inline constexpr const char* kUserStoreLabel = "Current User Trusted Root";

// One attempt at one store of this system: on Windows a certutil run, on
// Linux the system CA folder or the user's NSS database.
Outcome addCertStore(const std::string& certPath, bool currentUser);

}  // namespace printagent::certinstall
