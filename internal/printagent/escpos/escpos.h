// ESC/POS command bytes.
#pragma once

#include <cstdint>
#include <string>

namespace printagent::escpos {

std::string Init();
std::string Align(std::uint8_t n);
std::string Bold(bool on);
std::string LineFeed(int n);
std::string Cut();

}  // namespace printagent::escpos
