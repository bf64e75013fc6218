#include "printagent/escpos/test_receipt.h"

#include "printagent/base/clock.h"
#include "printagent/base/error.h"
#include "printagent/base/strings.h"
#include "printagent/base/unicode.h"
#include "printagent/escpos/escpos.h"

namespace printagent::escpos {

namespace {

constexpr std::int64_t kDefaultPrinterPort = 9100;

// Printable ASCII (0x20-0x7E) of text, trimmed; fallback when nothing is left.
std::string asciiOnly(std::string_view text, std::string_view fallback) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    const base::Rune r = base::decodeRune(text, i);
    if (r.value >= 0x20 && r.value <= 0x7E) kept += static_cast<char>(r.value);
    i += r.width;
  }
  const std::string_view trimmed = base::trimSpace(kept);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

// The receipt's connection line without its "Conn: " prefix.
std::string connLabel(const TestReceiptInfo& info) {
  const std::string type = base::toLower(info.ConnType);
  if (type == "usb") {
    return info.PrinterName.empty() ? "USB" : "USB " + asciiOnly(info.PrinterName, "printer");
  }
  if (type == "bt" || type == "bluetooth") {
    return info.PrinterName.empty() ? "Bluetooth" : "BT " + asciiOnly(info.PrinterName, "printer");
  }
  const std::int64_t port = info.Port > 0 ? info.Port : kDefaultPrinterPort;
  return base::strformat("LAN %s:%lld", info.Address.c_str(), static_cast<long long>(port));
}

// The text followed by one line feed, unfiltered.
std::string asciiLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  return line;
}

// Characters in a separator line: 32 up to 58 mm paper, else 42.
int lineWidth(std::int64_t paperWidth) { return paperWidth <= 58 ? 32 : 42; }

}  // namespace

std::string BuildTestReceipt(const TestReceiptInfo& info) {
  const std::string separator = asciiLine(std::string(static_cast<std::size_t>(lineWidth(info.PaperWidth)), '-'));
  std::string out;
  out += Init();
  out += Align(1);
  out += Bold(true);
  out += asciiLine("Marvek Test Print");
  out += Bold(false);
  out += asciiLine(asciiOnly(info.ShopName, "Marvek Shop"));
  out += Align(0);
  out += separator;
  out += asciiLine("Conn: " + connLabel(info));
  if (info.PaperWidth > 0) {
    out += asciiLine(base::strformat("Paper: %lldmm", static_cast<long long>(info.PaperWidth)));
  }
  out += asciiLine("Agent: " + info.Version + " (" + info.Platform + ")");
  out += asciiLine("Time: " + base::formatLocalTime(info.Time, "%Y-%m-%d %H:%M:%S"));
  out += separator;
  out += Align(1);
  out += asciiLine("PRINT OK");
  out += LineFeed(3);
  out += Cut();
  return out;
}

}  // namespace printagent::escpos
