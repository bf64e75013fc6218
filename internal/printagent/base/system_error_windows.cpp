#include "printagent/base/system_error.h"

#include "printagent/base/windows.h"

namespace printagent::base {

std::string systemErrorText(const boost::system::error_code& ec) {
  // Asio reports Winsock and other Windows codes in the system category
  // (its netdb and addrinfo categories are the same one on Windows). Its
  // other categories (end of file, "already open") are Boost's own English.
  if (ec.category() == boost::system::system_category()) return windowsErrorText(static_cast<DWORD>(ec.value()));
  return ec.message();
}

}  // namespace printagent::base
