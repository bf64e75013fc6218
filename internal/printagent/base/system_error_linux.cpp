#include "printagent/base/system_error.h"

namespace printagent::base {

// strerror's texts: English in the agent, which never sets a locale.
std::string systemErrorText(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace printagent::base
