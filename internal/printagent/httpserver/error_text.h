// Short lower-case texts for socket and TLS errors, as the agent logs and
// returns them ("address already in use", "EOF", "i/o timeout").
#pragma once

#include <string>

#include "printagent/base/asio.h"

namespace printagent::httpserver {

std::string errorText(const beast::error_code& ec);

}  // namespace printagent::httpserver
