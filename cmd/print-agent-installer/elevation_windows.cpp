// The administrator check: a token filtered by UAC carries the
// Administrators group only for denying, so membership means elevated.
#include <windows.h>

#include "elevation.h"

namespace printagent::installer {

bool hasAdministratorRights() {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 2,                   // two sub-authorities
                                SECURITY_BUILTIN_DOMAIN_RID,       // BUILTIN
                                DOMAIN_ALIAS_RID_ADMINS,           // \Administrators
                                0, 0, 0, 0, 0, 0, &administrators)) {
    return true;
  }
  BOOL member = FALSE;
  const BOOL checked = CheckTokenMembership(nullptr /* this thread's token */, administrators, &member);
  FreeSid(administrators);
  return !checked || member;
}

}  // namespace printagent::installer
