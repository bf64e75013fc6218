#include "printagent/base/strings.h"

#include <gtest/gtest.h>

#include "printagent/base/unicode.h"

namespace printagent::base {
namespace {

TEST(TrimSpace, RemovesUnicodeSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", " \t lan \r\n", "lan"},
      {"inner space kept", "  a b  ", "a b"},
      {"no-break and ideographic space", "\u00a0x\u3000", "x"},
      {"only space", " \u2003 ", ""},
      {"empty", "", ""},
      {"invalid byte kept", "\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.name;
}

TEST(SplitCommaList, TrimsAndDropsEmptyPieces) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {" 10.0.0.5 , ,printer,10.0.0.5", {"10.0.0.5", "printer", "10.0.0.5"}},  // duplicates kept
      {"pos.local", {"pos.local"}},
      {",,a,,", {"a"}},
      {"a b, c", {"a b", "c"}},
      {"\u00a0x\u3000,y", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCommaList(c.text), c.want) << '"' << c.text << '"';
}

TEST(HexDigitValue, BothCasesAndNothingBeside) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(hexDigitValue("0123456789abcdef"[i]), i);
    EXPECT_EQ(hexDigitValue("0123456789ABCDEF"[i]), i);
  }
  // The bytes next to each range, and what a wider digit rule would take.
  for (const char c : {'/', ':', '@', 'G', '`', 'g', 'x', 'z', '\0', '\xff'}) EXPECT_EQ(hexDigitValue(c), -1) << int(c);
}

TEST(Quote, EscapesLikeLogsExpect) {
  EXPECT_EQ(quote("C:\\ca.pem"), "\"C:\\\\ca.pem\"");
  EXPECT_EQ(quote("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(quote("tab\tnl\n"), "\"tab\\tnl\\n\"");
  EXPECT_EQ(quote("\x01"), "\"\\x01\"");
  EXPECT_EQ(quote("中文"), "\"中文\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(quoteList({"/bin/a", "-bind", "0.0.0.0"}), "[\"/bin/a\" \"-bind\" \"0.0.0.0\"]");
}

TEST(ByteSizeText, LargestWholeUnit) {
  const struct {
    std::size_t bytes;
    const char* want;
  } cases[] = {
      {std::size_t{32} << 20, "32 MiB"}, {std::size_t{64} << 10, "64 KiB"}, {std::size_t{1} << 30, "1 GiB"},
      {1536, "1536 bytes"},  // 1.5 KiB is no whole unit
      {(std::size_t{32} << 20) + 1, "33554433 bytes"}, {1000, "1000 bytes"}, {0, "0 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(byteSizeText(c.bytes), c.want) << c.bytes;
}

TEST(Utf16, RoundTripsAndRejectsNul) {
  auto wide = utf8ToUtf16("Receipt 中 \U0001F600");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(utf16ToUtf8(*wide), "Receipt 中 \U0001F600");
  EXPECT_EQ(utf8ToUtf16(std::string("a\0b", 3)).error().text(), "invalid argument");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\uFFFD");
}

}  // namespace
}  // namespace printagent::base
