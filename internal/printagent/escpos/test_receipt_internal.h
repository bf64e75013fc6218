// Text helpers of the test receipt, shared with its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "printagent/escpos/test_receipt.h"

namespace printagent::escpos {

// Printable ASCII (0x20-0x7E) of text, trimmed; fallback when nothing is left.
std::string asciiOnly(std::string_view text, std::string_view fallback);

// The receipt's connection line without its "Conn: " prefix.
std::string connLabel(const TestReceiptInfo& info);

// The text followed by one line feed, unfiltered.
std::string asciiLine(std::string_view text);

// Characters in a separator line: 32 up to 58 mm paper, else 42.
int lineWidth(std::int64_t paperWidth);

}  // namespace printagent::escpos
