// Decoding of the print routes' JSON body and of data_base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "printagent/base/error.h"
#include "printagent/server.h"

namespace printagent {

// The first JSON value of the body into a printRequest (rules in the .cpp).
base::Result<printRequest> decodePrintRequest(std::string_view body);

// Standard alphabet, padding required, CR and LF skipped; nullopt otherwise.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace printagent
