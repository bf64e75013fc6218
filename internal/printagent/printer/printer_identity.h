// "The same printer", as the printer lines compare it: a network printer by
// the address it resolves to and its port, a spooler printer by its name
// without regard to letter case (as the spoolers compare names).
#pragma once

#include <string>
#include <string_view>

#include "printagent/base/asio.h"

namespace printagent::printer {

std::string networkPrinterKey(const tcp::endpoint& endpoint);
std::string spoolerPrinterKey(std::string_view trimmedName);

}  // namespace printagent::printer
