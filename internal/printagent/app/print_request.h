// Decoding of the print routes' JSON body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::app {

// The JSON body of /print and /print/test. The text fields are copies;
// DataBase64, which can be megabytes, is a view into the decoded body.
struct printRequest {
  std::string ConnType;
  std::string Address;
  std::int64_t Port = 0;
  std::string PrinterName;
  std::string_view DataBase64;
  bool DataBase64Given = false;  // the key came with a string, perhaps empty
  std::int64_t PaperWidth = 0;
  std::string ShopName;
  // Seconds the agent may keep the job while its printer cannot be
  // reached; 0 (or missing, or null): answered at once, as before.
  std::int64_t QueueSeconds = 0;
};

// The first JSON value of the body into a printRequest (rules in the .cpp).
// Decodes in place: strings with escapes are unescaped over themselves, so
// the body is no longer JSON afterwards and DataBase64 points into it (or
// into text appended to it). The body must outlive the request.
base::Result<printRequest> decodePrintRequest(std::string& body);

// A JSON key upper-cased the way every route compares keys with its fields.
std::string foldKey(std::string_view key);

}  // namespace printagent::app
