#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "printagent/escpos/test_receipt.h"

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

// The receipt as the printer gets it: initialise, a bold centred title, the
// shop, then left-aligned lines between separators, a centred "PRINT OK",
// three line feeds and the cut.
std::string lanReceipt(const std::string& separator, const std::string& paperLine) {
  return "\x1b\x40\x1b\x61\x01\x1b\x45\x01"
         "Marvek Test Print\n"
         "\x1b\x45\x00"
         "Corner Cafe\n"
         "\x1b\x61\x00"s +
         separator + "\n" +
         "Conn: LAN 192.168.1.50:9100\n" + paperLine +
         "Agent: 1.0.0 (windows/amd64)\n"
         "Time: 2024-03-05 07:08:09\n" +
         separator + "\n" +
         "\x1b\x61\x01"
         "PRINT OK\n"
         "\x0a\x0a\x0a\x1d\x56\x00"s;
}

TEST(TestReceipt, GoldenReceipts) {
  const std::string narrow(32, '-'), wide(42, '-');
  // The 58 mm receipt in full, byte for byte as the printer gets it.
  EXPECT_EQ(BuildTestReceipt(lanInfo(58)),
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
            "\x0a\x0a\x0a\x1d\x56\x00"s);
  // The other widths change only the separators and the paper line.
  const struct {
    const char* name;
    std::int64_t paperWidth;
    std::string separator;
    std::string paperLine;
  } cases[] = {
      {"80 mm", 80, wide, "Paper: 80mm\n"},
      {"width 0: narrow, no paper line", 0, narrow, ""},
      {"negative width: narrow, no paper line", -80, narrow, ""},
      {"59 mm: the first wide width", 59, wide, "Paper: 59mm\n"},
      {"112 mm: wide, printed as given", 112, wide, "Paper: 112mm\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildTestReceipt(lanInfo(c.paperWidth)), lanReceipt(c.separator, c.paperLine)) << c.name;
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
      {"non-ASCII address as given", "Cafe", "lan", "caf\xc3\xa9.local", 0, "", "Cafe\n",
       "Conn: LAN caf\xc3\xa9.local:9100\n"},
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

// Names reach the paper as printable ASCII, trimmed, or as the fallback.
TEST(TestReceipt, NamesArePrintedAsPrintableAscii) {
  const struct {
    std::string name, wantShopLine, wantUsbLine;
  } cases[] = {
      {"Plain", "Plain\n", "Conn: USB Plain\n"},
      {"  two  words  ", "two  words\n", "Conn: USB two  words\n"},
      {"caf\xc3\xa9", "caf\n", "Conn: USB caf\n"},
      {"\xc3\xa9 x \xc3\xa9", "x\n", "Conn: USB x\n"},
      {"bad\xff\xfe utf8", "bad utf8\n", "Conn: USB bad utf8\n"},
      {"~!", "~!\n", "Conn: USB ~!\n"},
      {"\xe2\x80\x83", "Marvek Shop\n", "Conn: USB printer\n"},  // an em space alone: nothing printable left
      {"   ", "Marvek Shop\n", "Conn: USB printer\n"},
  };
  for (const auto& c : cases) {
    TestReceiptInfo info = lanInfo(80);
    info.ShopName = c.name;
    info.ConnType = "usb";
    info.PrinterName = c.name;
    const std::string receipt = BuildTestReceipt(info);
    EXPECT_NE(receipt.find("\x1b\x45\x00"s + c.wantShopLine + "\x1b\x61\x00"s), std::string::npos) << c.name;
    EXPECT_NE(receipt.find(std::string(42, '-') + "\n" + c.wantUsbLine), std::string::npos) << c.name << "\n" << receipt;
  }
}

}  // namespace
}  // namespace printagent::escpos
