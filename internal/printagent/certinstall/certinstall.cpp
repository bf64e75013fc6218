#include "printagent/base/process.h"
#include "printagent/base/strings.h"
#include "printagent/certinstall/internal.h"

namespace printagent::certinstall {

namespace {
std::string installedText(const char* storeLabel, const std::string& healthURL) {
  return base::strformat("Local CA installed to %s. Restart Chrome/Edge, then open %s", storeLabel, healthURL.c_str());
}
}  // namespace

Outcome installTrustedCert(const std::string& certPath, const StoreAdder& addCertStore, const std::string& healthURL) {
  const std::string path(base::trimSpace(certPath));
  if (path.empty()) return {InstallResult{}, base::Error("cert file required")};

  Outcome machine = addCertStore(path, false);
  if (!machine.second) {
    machine.first.Message = installedText(kMachineStoreLabel, healthURL);
    return machine;
  }
  // Without administrator rights the user's own store still helps its browsers.
  Outcome user = addCertStore(path, true);
  if (!user.second) {
    user.first.Message = installedText(kUserStoreLabel, healthURL);
    return user;
  }
  return machine;
}

std::pair<InstallResult, base::Error> InstallTrustedCert(const std::string& certPath, const std::string& healthURL) {
  return installTrustedCert(certPath, addCertStore, healthURL);
}

Outcome formatResult(bool ok, const std::string& message, const std::string& command, const base::Error& err) {
  if (!err) return {InstallResult{ok, message, command}, {}};
  return {InstallResult{false, message, command}, base::Error::wrap(message, err)};
}

Outcome runStoreCommand(const StoreCommand& command) {
  const base::CommandOutput run = base::runSystemCommand(command.program, command.args);
  if (run.error) {
    std::string message(base::trimSpace(run.output));
    if (message.empty()) message = command.silentFailure;
    return formatResult(false, message, command.display, run.error);
  }
  return {InstallResult{true, "Local CA installed to " + command.storeLabel + ".", command.display}, {}};
}

}  // namespace printagent::certinstall
