#include "printagent/printer/target_check.h"

#include <string>

#include "printagent/base/strings.h"
#include "printagent/base/unicode.h"

namespace printagent::printer {

namespace {

// How much of a refused address its error text shows.
constexpr std::size_t kShownAddressBytes = 64;

bool isControl(const base::Rune& r) {
  return r.value < 0x20 || r.value == 0x7F || (r.value >= 0x80 && r.value < 0xA0);
}

bool notUTF8(const base::Rune& r) { return r.value == base::kReplacementChar && r.width == 1; }

// The first `max` bytes on a character boundary, and "…" when that is not all.
std::string head(std::string_view text, std::size_t max) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const base::Rune r = base::decodeRune(text, pos);
    if (pos + r.width > max) return std::string(text.substr(0, pos)) + "\u2026";
    pos += r.width;
  }
  return std::string(text);
}

}  // namespace

base::Error checkAddress(std::string_view address) {
  address = base::trimSpace(address);
  bool valid = address.size() <= kMaxAddressBytes;
  for (std::size_t pos = 0; valid && pos < address.size();) {
    const base::Rune r = base::decodeRune(address, pos);
    valid = !isControl(r) && !notUTF8(r);
    pos += r.width;
  }
  if (valid) return {};
  return base::Error("connect " + head(address, kShownAddressBytes) + ": invalid address");
}

base::Error checkPrinterName(std::string_view name) {
  name = base::trimSpace(name);
  // Each character takes at least one byte: a name this short fits.
  if (name.size() <= kMaxPrinterNameUnits) return {};
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < name.size() && units <= kMaxPrinterNameUnits;) {
    const base::Rune r = base::decodeRune(name, pos);
    units += r.value > 0xFFFF ? 2 : 1;
    pos += r.width;
  }
  if (units <= kMaxPrinterNameUnits) return {};
  return base::errorf("open printer: printer name longer than %zu characters", kMaxPrinterNameUnits);
}

}  // namespace printagent::printer
