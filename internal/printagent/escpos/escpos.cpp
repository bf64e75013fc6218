#include "printagent/escpos/escpos.h"

namespace printagent::escpos {

namespace {
constexpr char ESC = 0x1B;
constexpr char GS = 0x1D;
}  // namespace

std::string Init() { return {ESC, '@'}; }

std::string Align(std::uint8_t n) { return {ESC, 'a', static_cast<char>(n)}; }

std::string Bold(bool on) { return {ESC, 'E', static_cast<char>(on ? 1 : 0)}; }

std::string LineFeed(int n) { return std::string(n > 0 ? static_cast<std::size_t>(n) : 0, '\n'); }

std::string Cut() { return {GS, 'V', 0}; }

}  // namespace printagent::escpos
