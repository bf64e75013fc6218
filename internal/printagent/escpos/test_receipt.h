// The test receipt printed by /print/test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace printagent::escpos {

struct TestReceiptInfo {
  std::string ShopName;
  std::string ConnType;
  std::string Address;
  std::int64_t Port = 0;
  std::string PrinterName;
  std::int64_t PaperWidth = 0;
  std::string Version;
  std::string Platform;
  std::chrono::system_clock::time_point Time;
};

std::string BuildTestReceipt(const TestReceiptInfo& info);

}  // namespace printagent::escpos
