// The print routes' JSON decoder and base64 decoder on arbitrary bodies,
// the job decoded in place over the body as /print does.
#include <cstdint>
#include <string>

#include "printagent/app/base64.h"
#include "printagent/app/print_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto req = printagent::app::decodePrintRequest(body);
  if (req.ok() && !req->DataBase64.empty()) {
    char* job = body.data() + (req->DataBase64.data() - body.data());
    printagent::app::decodeBase64To(req->DataBase64, job);
  }
  return 0;
}
