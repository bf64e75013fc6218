#include "printagent/base/log_field.h"

#include <gtest/gtest.h>

#include <string>

namespace printagent::base {
namespace {

TEST(LogField, EscapesWhatCouldBreakOrForgeALineAndCapsTheLength) {
  const std::string a255(255, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"line feed cannot start a forged line", "EPSON\n2026/01/01 00:00:00 [marvek-print] x",
       "EPSON\\n2026/01/01 00:00:00 [marvek-print] x"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"escape sequence, NUL and DEL", std::string("\x1b[2J\0\x7f", 6), "\\x1b[2J\\x00\\x7f"},
      {"C1 control (NEL)", "a\u0085b", "a\\u0085b"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"other text as it is", "Jörg 李 \U0001F600 \\n", "Jörg 李 \U0001F600 \\n"},
      {"byte that is not UTF-8", "a\xff", "a\\xff"},
      {"exactly the limit", std::string(256, 'a'), std::string(256, 'a')},
      {"one byte over", std::string(257, 'a'), std::string(256, 'a') + "\u2026(+1 bytes)"},
      {"character across the limit is left out whole", a255 + "中", a255 + "\u2026(+3 bytes)"},
      {"escape across the limit is left out whole", a255 + "\n", a255 + "\u2026(+1 bytes)"},
      {"1 MiB of line feeds", std::string(1 << 20, '\n'),
       [] {
         std::string want;
         for (int i = 0; i < 128; ++i) want += "\\n";
         return want + "\u2026(+" + std::to_string((1 << 20) - 128) + " bytes)";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logField(c.in), c.want);
  }
}

}  // namespace
}  // namespace printagent::base
