// Strict standard base64, as data_base64 carries the job.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace printagent::app {

// Standard alphabet, "=" padding required, CR and LF skipped anywhere; any
// other character fails. Writes the bytes to out, which needs room for
// text.size() / 4 * 3 bytes and may be text.data() itself (decoding in
// place). The number of bytes, or nullopt when the text is not base64; then
// *fault, when given, says why and where ("invalid character '-' at 12",
// counted from 0 in text).
std::optional<std::size_t> decodeBase64To(std::string_view text, char* out, std::string* fault = nullptr);

// The same into a new string.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace printagent::app
