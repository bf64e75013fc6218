// Addresses and printer names refused before any look-up or spooler call.
#include "printagent/printer/target_check.h"

#include <gtest/gtest.h>

#include <string>

namespace printagent::printer {
namespace {

// Each row compares the entire error text, so the prefix, the cut and the ellipsis are all pinned.
TEST(CheckAddress, RefusesWhatNoHostNameCanBeWithAShortText) {
  // Three labels of 63, three dots and a last label of 61 make 253. Brackets and ":65535" bring
  // that to 261 bytes, exactly kMaxAddressBytes, and one more port digit makes the 262 that is
  // refused.
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
  ASSERT_EQ(name253.size(), 253u);
  const std::string invalid = ": invalid address";
  const struct {
    const char* name;
    std::string address;
    std::string wantErr;  // empty: passed on to printLAN
  } cases[] = {
      {"IPv4", "192.168.1.50", ""},
      {"spaces around, trimmed as printLAN trims", " \t127.0.0.1 \n", ""},
      {"host name of 253 bytes", name253, ""},
      {"the same in brackets with a port", "[" + name253 + "]:65535", ""},
      {"a name with letters beyond ASCII", "drucker-k\xC3\xBC" "che.local", ""},
      {"spaces inside are the resolver's to refuse", "127.0.0.1 name=KITCHEN", ""},
      {"one byte too long", "[" + name253 + "]:655350", "connect [" + name253.substr(0, 63) + "\u2026" + invalid},
      {"NUL ends the name early for the resolver",
       std::string("127.0.0.1\0.printer-in-another-shop.example", 42),
       "connect " + std::string("127.0.0.1\0.printer-in-another-shop.example", 42) + invalid},
      {"carriage return inside", "127.0.0.1\r.example", "connect 127.0.0.1\r.example" + invalid},
      {"DEL", "printer\x7f", "connect printer\x7f" + invalid},
      {"C1 control", "printer\xC2\x80x", "connect printer\xC2\x80x" + invalid},
      {"byte that is not UTF-8", "printer\x80", "connect printer\x80" + invalid},
      {"30 MiB of bytes that are not UTF-8", std::string(30 << 20, '\x80'),
       "connect " + std::string(64, '\x80') + "\u2026" + invalid},
      {"a character across the 64 bytes shown is left out whole", std::string(63, 'a') + "\xE4\xB8\xAD" + "\x01",
       "connect " + std::string(63, 'a') + "\u2026" + invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted address gives an error with empty text. EXPECT rather than ASSERT, so one bad
    // row does not hide the rest.
    EXPECT_EQ(checkAddress(c.address).text(), c.wantErr);
  }
}

// A name of up to 220 bytes is accepted before any decoding. The rows with multi-byte characters
// are longer than that in bytes, so they reach the loop that counts UTF-16 units.
TEST(CheckPrinterName, RefusesNamesLongerThanTheSpoolerTakes) {
  const std::string tooLong = "open printer: printer name longer than 220 characters";
  std::string emoji110, emoji111;
  // This character takes four bytes in UTF-8 and a surrogate pair in UTF-16: 110 of them are 440
  // bytes but 220 units, just at the limit, and the 111th makes 222.
  for (int i = 0; i < 110; ++i) emoji110 += "\U0001F5A8";
  emoji111 = emoji110 + "\U0001F5A8";
  std::string accented220;
  // Two bytes but one unit each: 440 bytes that must pass, which a limit counted in bytes would
  // refuse.
  for (int i = 0; i < 220; ++i) accented220 += "\xC3\xA9";
  const struct {
    const char* name;
    std::string printerName;
    std::string wantErr;
  } cases[] = {
      {"220 characters", std::string(220, 'P'), ""},
      {"221 characters", std::string(221, 'P'), tooLong},
      {"spaces around do not count", "  " + std::string(220, 'P') + "  ", ""},
      {"220 two-byte characters", accented220, ""},
      {"110 characters outside the BMP are 220 UTF-16 units", emoji110, ""},
      {"111 of them", emoji111, tooLong},
      {"1 MiB", std::string(1 << 20, 'P'), tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkPrinterName(c.printerName).text(), c.wantErr);
  }
}

}  // namespace
}  // namespace printagent::printer
