// Standard padded base64, as POS pages send job bytes; OpenSSL's encoder,
// independent of the agent's own decoder.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

std::string base64Encode(std::string_view bytes);

}  // namespace testsupport
