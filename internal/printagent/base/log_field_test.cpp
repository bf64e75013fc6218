/*
 * Checks how request values are rendered for logs and error texts, using tables of inputs with
 * their exact expected output. The logField table covers escaping, quoting and the length cap
 * together, since escapes count towards the cap. The cutField table shares the cutting rules but
 * expects the bytes kept to be unchanged.
 */
#include "printagent/base/log_field.h"

#include <gtest/gtest.h>

#include <string>

namespace printagent::base {
namespace {

TEST(LogField, EscapesWhatCouldBreakOrForgeALineQuotesWhatCouldForgeAFieldAndCapsTheLength) {
  // One byte short of the 256-byte cap. A three-byte character or a two-byte escape no longer fits
  // and is dropped whole, yet the count gives input bytes: 3 for the character, 1 for the line
  // feed.
  const std::string a255(255, 'a');
  struct Case {
    const char* name;
    // A std::string, so inputs holding a NUL can be built with an explicit length; a plain literal
    // would end at the NUL.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"line feed cannot start a forged line", "EPSON\n2026/01/01 00:00:00 [marvek-print] x",
       "\"EPSON\\n2026/01/01 00:00:00 [marvek-print] x\""},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"escape sequence, NUL and DEL", std::string("\x1b[2J\0\x7f", 6), "\\x1b[2J\\x00\\x7f"},
      {"C1 control (NEL)", "a\u0085b", "a\\u0085b"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"bidi overrides and isolates cannot reorder the line", "a\u202Eb\u202Ac\u2066d\u2069e",
       "a\\u202eb\\u202ac\\u2066d\\u2069e"},
      {"zero-width characters and marks cannot hide text", "a\u200Bb\u200Fc\uFEFFd",
       "a\\u200bb\\u200fc\\ufeffd"},
      {"neighbours of the escaped ranges stay as they are", "\u200A\u2010\u2029x\u202F\u2065\u206A",
       "\u200A\u2010\\u2029x\u202F\u2065\u206A"},
      {"other text as it is", "Jörg李\U0001F600\\n", "Jörg李\U0001F600\\n"},
      {"byte that is not UTF-8", "a\xff", "a\\xff"},
      {"exactly the limit", std::string(256, 'a'), std::string(256, 'a')},
      {"one byte over", std::string(257, 'a'), std::string(256, 'a') + "\u2026(+1 bytes)"},
      {"character across the limit is left out whole", a255 + "中", a255 + "\u2026(+3 bytes)"},
      {"escape across the limit is left out whole", a255 + "\n", a255 + "\u2026(+1 bytes)"},
      {"a space cannot start a forged field", "127.0.0.1 name=KITCHEN bytes=4096",
       "\"127.0.0.1 name=KITCHEN bytes=4096\""},
      {"an equals sign alone is quoted too", "a=b", "\"a=b\""},
      {"a quote inside quotes, and the backslash that could end them", "x\\\" name=y", "\"x\\\\\\\" name=y\""},
      {"a backslash without anything to quote stays as it is", "C:\\x", "C:\\x"},
      {"an escaped line feed inside quotes", "a b\n", "\"a b\\n\""},
      {"a long value is cut inside its quotes", std::string(300, ' '),
       "\"" + std::string(256, ' ') + "\u2026(+44 bytes)\""},
      {"1 MiB of line feeds", std::string(1 << 20, '\n'),
       [] {
         std::string want;
         // Each line feed becomes two bytes, so 256 / 2 = 128 of them fit and the rest are counted
         // as left out.
         for (int i = 0; i < 128; ++i) want += "\\n";
         return want + "\u2026(+" + std::to_string((1 << 20) - 128) + " bytes)";
       }()},
  };
  for (const Case& c : cases) {
    // Names the failing row, as all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logField(c.in), c.want);
  }
}

TEST(CutField, CutsEchoedValuesAsTheLogDoesWithoutEscaping) {
  const struct {
    const char* name;
    std::string in;
    // Passed explicitly, so a limit other than the default is tried too: with 64, 63 letters plus
    // a three-byte character would make 66, so the character goes.
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short value as it is, control bytes and quotes included", std::string("a\0\"b c", 6), 256,
       std::string("a\0\"b c", 6)},
      {"exactly the limit", std::string(256, 'a'), 256, std::string(256, 'a')},
      {"30 MiB of bytes that are not UTF-8", std::string(30 << 20, '\x80'), 256,
       std::string(256, '\x80') + "\u2026(+" + std::to_string((30 << 20) - 256) + " bytes)"},
      {"a character across the limit is left out whole", std::string(63, 'a') + "中", 64,
       std::string(63, 'a') + "\u2026(+3 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cutField(c.in, c.max), c.want);
  }
}

}  // namespace
}  // namespace printagent::base
