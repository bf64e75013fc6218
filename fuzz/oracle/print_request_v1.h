// The print routes' first decoder, the oracle of fuzz_print_request_diff.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::oracle {

struct RequestV1 {
  std::string ConnType;
  std::string Address;
  std::int64_t Port = 0;
  std::string PrinterName;
  std::string DataBase64;
  std::int64_t PaperWidth = 0;
  std::string ShopName;
  std::int64_t QueueSeconds = 0;
};

base::Result<RequestV1> decodePrintRequestV1(std::string_view body);

}  // namespace printagent::oracle
