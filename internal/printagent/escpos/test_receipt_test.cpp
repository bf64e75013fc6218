#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "printagent/escpos/escpos.h"
#include "printagent/escpos/test_receipt.h"
#include "printagent/escpos/test_receipt_internal.h"

namespace printagent::escpos {
namespace {

using namespace std::string_literals;

// 2024-03-05 07:08:09 in the local time zone, whatever that is.
std::chrono::system_clock::time_point fixedLocalTime() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TestReceiptInfo lanInfo(std::int64_t paperWidth) {
  TestReceiptInfo info;
  info.ShopName = "Corner Cafe";
  info.ConnType = "lan";
  info.Address = "192.168.1.50";
  info.Port = 0;
  info.PaperWidth = paperWidth;
  info.Version = "1.0.0";
  info.Platform = "windows/amd64";
  info.Time = fixedLocalTime();
  return info;
}

TEST(EscposCommands, Bytes) {
  EXPECT_EQ(Init(), "\x1b\x40"s);
  EXPECT_EQ(Align(0), "\x1b\x61\x00"s);
  EXPECT_EQ(Align(1), "\x1b\x61\x01"s);
  EXPECT_EQ(Bold(true), "\x1b\x45\x01"s);
  EXPECT_EQ(Bold(false), "\x1b\x45\x00"s);
  EXPECT_EQ(LineFeed(3), "\x0a\x0a\x0a"s);
  EXPECT_EQ(LineFeed(0), ""s);
  EXPECT_EQ(Cut(), "\x1d\x56\x00"s);
}

TEST(TestReceipt, GoldenReceipts) {
  struct Case {
    const char* name;
    std::int64_t paperWidth;
    std::string want;
  };
  const Case cases[] = {
      {"58 mm", 58,
       "\x1b\x40\x1b\x61\x01\x1b\x45\x01"
       "Marvek Test Print\n"
       "\x1b\x45\x00"
       "Corner Cafe\n"
       "\x1b\x61\x00"
       "--------------------------------\n"
       "Conn: LAN 192.168.1.50:9100\n"
       "Paper: 58mm\n"
       "Agent: 1.0.0 (windows/amd64)\n"
       "Time: 2024-03-05 07:08:09\n"
       "--------------------------------\n"
       "\x1b\x61\x01"
       "PRINT OK\n"
       "\x0a\x0a\x0a\x1d\x56\x00"s},
      {"80 mm", 80,
       "\x1b\x40\x1b\x61\x01\x1b\x45\x01"
       "Marvek Test Print\n"
       "\x1b\x45\x00"
       "Corner Cafe\n"
       "\x1b\x61\x00"
       "------------------------------------------\n"
       "Conn: LAN 192.168.1.50:9100\n"
       "Paper: 80mm\n"
       "Agent: 1.0.0 (windows/amd64)\n"
       "Time: 2024-03-05 07:08:09\n"
       "------------------------------------------\n"
       "\x1b\x61\x01"
       "PRINT OK\n"
       "\x0a\x0a\x0a\x1d\x56\x00"s},
      {"width 0: narrow, no paper line", 0,
       "\x1b\x40\x1b\x61\x01\x1b\x45\x01"
       "Marvek Test Print\n"
       "\x1b\x45\x00"
       "Corner Cafe\n"
       "\x1b\x61\x00"
       "--------------------------------\n"
       "Conn: LAN 192.168.1.50:9100\n"
       "Agent: 1.0.0 (windows/amd64)\n"
       "Time: 2024-03-05 07:08:09\n"
       "--------------------------------\n"
       "\x1b\x61\x01"
       "PRINT OK\n"
       "\x0a\x0a\x0a\x1d\x56\x00"s},
      {"negative width: narrow, no paper line", -80,
       "\x1b\x40\x1b\x61\x01\x1b\x45\x01"
       "Marvek Test Print\n"
       "\x1b\x45\x00"
       "Corner Cafe\n"
       "\x1b\x61\x00"
       "--------------------------------\n"
       "Conn: LAN 192.168.1.50:9100\n"
       "Agent: 1.0.0 (windows/amd64)\n"
       "Time: 2024-03-05 07:08:09\n"
       "--------------------------------\n"
       "\x1b\x61\x01"
       "PRINT OK\n"
       "\x0a\x0a\x0a\x1d\x56\x00"s},
      {"112 mm: wide, printed as given", 112,
       "\x1b\x40\x1b\x61\x01\x1b\x45\x01"
       "Marvek Test Print\n"
       "\x1b\x45\x00"
       "Corner Cafe\n"
       "\x1b\x61\x00"
       "------------------------------------------\n"
       "Conn: LAN 192.168.1.50:9100\n"
       "Paper: 112mm\n"
       "Agent: 1.0.0 (windows/amd64)\n"
       "Time: 2024-03-05 07:08:09\n"
       "------------------------------------------\n"
       "\x1b\x61\x01"
       "PRINT OK\n"
       "\x0a\x0a\x0a\x1d\x56\x00"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildTestReceipt(lanInfo(c.paperWidth)), c.want) << c.name;
  }
}

// The connection line and the shop line as they appear in the receipt.
TEST(TestReceipt, ConnectionAndShopLines) {
  struct Case {
    const char* name;
    std::string shopName, connType, address;
    std::int64_t port;
    std::string printerName;
    std::string wantShopLine, wantConnLine;
  };
  const Case cases[] = {
      {"usb with name", "Cafe", "usb", "", 0, "POS-80 Kitchen", "Cafe\n", "Conn: USB POS-80 Kitchen\n"},
      {"USB in capitals", "Cafe", "USB", "", 0, "Bar", "Cafe\n", "Conn: USB Bar\n"},
      {"usb without name", "Cafe", "usb", "", 0, "", "Cafe\n", "Conn: USB\n"},
      {"usb, name of spaces", "Cafe", "usb", "", 0, "   ", "Cafe\n", "Conn: USB printer\n"},
      {"usb, non-ASCII name", "Cafe", "usb", "", 0, "\xe6\x94\xb6\xe9\x93\xb6", "Cafe\n", "Conn: USB printer\n"},
      {"bt without name", "Cafe", "bt", "", 0, "", "Cafe\n", "Conn: Bluetooth\n"},
      {"bluetooth without name", "Cafe", "BlueTooth", "", 0, "", "Cafe\n", "Conn: Bluetooth\n"},
      {"bluetooth with name", "Cafe", "bluetooth", "", 0, " BT-58 ", "Cafe\n", "Conn: BT BT-58\n"},
      {"lan, port 0", "Cafe", "lan", "192.168.1.50", 0, "", "Cafe\n", "Conn: LAN 192.168.1.50:9100\n"},
      {"wifi, negative port", "Cafe", "wifi", "printer.local", -5, "", "Cafe\n", "Conn: LAN printer.local:9100\n"},
      {"network, own port", "Cafe", "network", "10.0.0.7", 9101, "", "Cafe\n", "Conn: LAN 10.0.0.7:9101\n"},
      {"empty type, address as given", "Cafe", "", " 10.0.0.7 ", 0, "", "Cafe\n", "Conn: LAN  10.0.0.7 :9100\n"},
      {"usb with a space is not usb", "Cafe", " usb", "", 0, "Bar", "Cafe\n", "Conn: LAN :9100\n"},
      {"non-ASCII shop name", "\xe5\x92\x96\xe5\x95\xa1\xe9\xa6\x86", "lan", "h", 0, "", "Marvek Shop\n",
       "Conn: LAN h:9100\n"},
      {"empty shop name", "", "lan", "h", 0, "", "Marvek Shop\n", "Conn: LAN h:9100\n"},
      {"accented shop name", "  Caf\xc3\xa9 M\xc3\xbcller  Ba\xc3\xb1o ", "lan", "h", 0, "", "Caf Mller  Bao\n",
       "Conn: LAN h:9100\n"},
      {"tabs and controls dropped", "\tA\x01" "B\x7f", "lan", "h", 0, "", "AB\n", "Conn: LAN h:9100\n"},
  };
  for (const Case& c : cases) {
    TestReceiptInfo info = lanInfo(80);
    info.ShopName = c.shopName;
    info.ConnType = c.connType;
    info.Address = c.address;
    info.Port = c.port;
    info.PrinterName = c.printerName;
    const std::string receipt = BuildTestReceipt(info);
    // The shop line sits between "bold off" and "align left".
    EXPECT_NE(receipt.find("\x1b\x45\x00"s + c.wantShopLine + "\x1b\x61\x00"s), std::string::npos) << c.name;
    // The connection line follows the first separator.
    EXPECT_NE(receipt.find(std::string(42, '-') + "\n" + c.wantConnLine + "Paper: 80mm\n"), std::string::npos)
        << c.name << "\n" << receipt;
  }
}

TEST(TestReceiptAsciiOnly, KeepsPrintableAsciiAndTrims) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"Plain", "Plain"},
      {"  two  words  ", "two  words"},
      {"caf\xc3\xa9", "caf"},
      {"\xc3\xa9 x \xc3\xa9", "x"},
      {"bad\xff\xfe utf8", "bad utf8"},
      {"~!", "~!"},
      {"\xe2\x80\x83", "fb"},  // em space alone: nothing printable left
      {"", "fb"},
      {"   ", "fb"},
  };
  for (const Case& c : cases) EXPECT_EQ(asciiOnly(c.text, "fb"), c.want) << c.text;
}

TEST(TestReceiptLineWidth, NarrowUpTo58) {
  EXPECT_EQ(lineWidth(-1), 32);
  EXPECT_EQ(lineWidth(0), 32);
  EXPECT_EQ(lineWidth(58), 32);
  EXPECT_EQ(lineWidth(59), 42);
  EXPECT_EQ(lineWidth(80), 42);
}

TEST(TestReceiptAsciiLine, DoesNotFilter) { EXPECT_EQ(asciiLine("caf\xc3\xa9"), "caf\xc3\xa9\n"); }

}  // namespace
}  // namespace printagent::escpos
