// The print routes' JSON decoder and base64 decoder on arbitrary bodies.
#include <cstdint>
#include <string_view>

#include "printagent/print_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = printagent::decodePrintRequest(body);
  if (req.ok()) printagent::decodeBase64(req->DataBase64);
  return 0;
}
