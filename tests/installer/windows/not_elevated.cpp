// Stands in for the administrator check in a test build of the installer:
// wine reports every process as elevated, so this one says it is not.
#include "elevation.h"

namespace printagent::installer {

bool hasAdministratorRights() { return false; }

}  // namespace printagent::installer
