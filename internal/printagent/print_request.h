// Decoding of the print routes' JSON body and of data_base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent {

// The JSON body of /print and /print/test.
struct printRequest {
  std::string ConnType;
  std::string Address;
  std::int64_t Port = 0;
  std::string PrinterName;
  std::string DataBase64;
  std::int64_t PaperWidth = 0;
  std::string ShopName;
};

// The first JSON value of the body into a printRequest (rules in the .cpp).
base::Result<printRequest> decodePrintRequest(std::string_view body);

// Standard alphabet, padding required, CR and LF skipped; nullopt otherwise.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace printagent
