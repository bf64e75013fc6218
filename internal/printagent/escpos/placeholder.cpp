// Stand-ins until the real implementation lands.
#include "printagent/escpos/escpos.h"
#include "printagent/escpos/test_receipt.h"

namespace printagent::escpos {
std::string Init() { return {}; }
std::string Align(std::uint8_t) { return {}; }
std::string Bold(bool) { return {}; }
std::string LineFeed(int) { return {}; }
std::string Cut() { return {}; }
std::string BuildTestReceipt(const TestReceiptInfo&) { return {}; }
}  // namespace printagent::escpos
