// The Windows certutil command. Portable, so its texts are tested everywhere.
#include "printagent/base/strings.h"
#include "printagent/certinstall/internal.h"

namespace printagent::certinstall {

StoreCommand certutilAddStore(const std::string& certPath, bool currentUser) {
  StoreCommand command;
  command.program = "certutil";
  // -f replaces a copy that is already there; -user picks the user's stores.
  command.args = {"-addstore", "-f"};
  command.display = "certutil -addstore -f";
  if (currentUser) {
    command.args.push_back("-user");
    command.display += " -user";
  }
  command.args.push_back("Root");
  command.args.push_back(certPath);
  command.display += " Root " + base::quote(certPath);
  command.storeLabel = currentUser ? kUserStoreLabel : kMachineStoreLabel;
  command.silentFailure = currentUser ? "certutil -addstore failed for Current User Root"
                                      : "certutil -addstore failed for Local Machine Root (run installer as Administrator)";
  return command;
}

}  // namespace printagent::certinstall
