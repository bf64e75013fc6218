// Whether this process may install for the whole machine.
#pragma once

namespace printagent::installer {

// True when the process runs with the Administrators group enabled (elevated,
// or UAC off). A check that cannot be made counts as true: the steps then
// report their own errors.
bool hasAdministratorRights();

}  // namespace printagent::installer
