// A request's addressing fields as one printer value, and the faults of
// the request refused before anything is looked up.
#include <gtest/gtest.h>

#include <string>

#include "printagent/printer/target.h"

namespace printagent::printer {
namespace {

// Each row goes through parseTarget alone, so no printer or spooler is needed. A row expects
// either a parsed target, checked by its type, display text and kind, or an error, checked by its
// text and code.
TEST(ParseTarget, OneValueOrTheRequestsFault) {
  struct Case {
    const char* name;
    std::string type, address;
    std::int64_t port;
    std::string printerName;
    std::string wantType, wantDisplay;  // when parsed
    // Empty selects the success checks. A text ending in ": " is compared as a prefix only, any
    // other in full.
    std::string wantErr;  // else, with code invalid_request
  };
  const Case cases[] = {
      {"lan", "lan", "10.0.0.5", 9100, "", "lan", "10.0.0.5:9100", ""},
      {"type trimmed and lower-cased", " WiFi ", "10.0.0.5", 9101, "", "wifi", "10.0.0.5:9101", ""},
      {"blank type means lan", "", " \tprinter.local ", 0, "", "lan", "printer.local:9100", ""},
      {"negative port means 9100", "network", "10.0.0.5", -5, "", "network", "10.0.0.5:9100", ""},
      {"bracketed IPv6 literal", "lan", "[fe80::1]", 9100, "", "lan", "[fe80::1]:9100", ""},
      {"bare IPv6 literal", "lan", "fe80::1", 9100, "", "", "",
       "connect fe80::1:9100: address fe80::1:9100: too many colons in address"},
      {"a port in the address", "lan", "10.0.0.5:9100", 9100, "", "", "",
       "connect 10.0.0.5:9100:9100: address 10.0.0.5:9100:9100: too many colons in address"},
      {"port out of range", "lan", "10.0.0.5", 70000, "", "", "", "connect 10.0.0.5:70000: "},
      {"usb by its trimmed name", "USB", "", 0, "  Kitchen Printer \t", "usb", "Kitchen Printer", ""},
      {"em spaces are white space", "usb", "", 0, "\xe2\x80\x83" "Bar\xe2\x80\x83", "usb", "Bar", ""},
      {"blank address", "lan", " \t ", 9100, "", "", "", "address required for LAN printer"},
      {"blank printer name", "usb", "", 0, " \t\r\n ", "", "", "printer_name required for USB printer"},
      {"printer name with a NUL", "usb", "", 0, std::string("POS\0-80", 7), "", "", "invalid argument"},
      {"printer name too long", "usb", "", 0, std::string(221, 'n'), "", "",
       "open printer: printer name longer than 220 characters"},
      {"address with a control character", "lan", "10.0.\x01", 9100, "", "", "", "connect 10.0.\x01: invalid address"},
      {"bluetooth", "BlueTooth", "", 0, "BT-58", "", "", "bluetooth printing is not supported yet; use LAN or USB"},
      {"bt", "bt", "", 0, "", "", "", "bluetooth printing is not supported yet; use LAN or USB"},
      {"unknown type, lower-cased", "Serial", "10.0.0.5", 9100, "", "", "", "unsupported conn_type: serial"},
      {"a long type is cut in the text", std::string(300, 's'), "10.0.0.5", 9100, "", "", "",
       "unsupported conn_type: " + std::string(256, 's') + "\u2026(+44 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fromPage is only copied into printerAddressesOnly and changes no outcome here, so one value
    // serves every row.
    const base::Result<Target> got = parseTarget(c.type, c.address, c.port, c.printerName, false);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      // Only the row with port 70000 takes this branch: the reason after the prefix comes from
      // splitHostPort, and its wording is not pinned.
      if (c.wantErr.ends_with(": ")) {
        EXPECT_TRUE(got.error().text().starts_with(c.wantErr)) << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), c.wantErr);
      }
      // Errors from checkAddress and checkPrinterName pass through invalid(), which sets this
      // code; the others are built with it.
      EXPECT_EQ(got.error().code(), base::Code::invalid_request);
      continue;
    }
    // ASSERT, because the lines below dereference the result, which holds no Target after an
    // error. It ends the whole test, so later rows are not run.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->connType, c.wantType);
    EXPECT_EQ(got->display(), c.wantDisplay);
    // The three network words share one kind, so connType alone keeps "wifi" apart from "lan".
    EXPECT_EQ(got->kind, c.wantType == "usb" ? Kind::spooler : Kind::network);
  }
}

// A megabyte of conn_type must not be held: the error's text is bounded.
TEST(ParseTarget, AHugeTypeCostsABoundedText) {
  // Far over kLongestTypeBytes, so the type is never lower-cased whole: it stays empty, matches no
  // known word and ends in the "unsupported conn_type" error.
  const base::Result<Target> got = parseTarget(std::string(1 << 20, 'x'), "10.0.0.5", 9100, "", true);
  ASSERT_FALSE(got.ok());
  // The bound is tight: 23 bytes of prefix, 256 of the type, 3 for the ellipsis and 16 for
  // "(+1048320 bytes)" make 298. A longer prefix or a larger cut needs a new limit here.
  EXPECT_LT(got.error().text().size(), 300u);
}

}  // namespace
}  // namespace printagent::printer
