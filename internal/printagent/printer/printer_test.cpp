// Print chooses the transport by connection type.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "printagent/printer/printer.h"
#include "tests/support/fake_printer.h"

namespace printagent::printer {
namespace {

using namespace std::chrono_literals;
using testsupport::FakePrinter;

TEST(Print, DispatchesByConnectionType) {
  auto fake = FakePrinter::recording();
  const std::string job("\x1b@job\x00", 6);
  struct Case {
    const char* name;
    std::string connType;
    std::string printerName;
    std::string data;
    std::string wantErr;  // empty: printed over TCP to the fake printer
  };
  const Case cases[] = {
      {"lan", "lan", "", job, ""},
      {"LAN in capitals", "LAN", "", job, ""},
      {"WiFi mixed case", "WiFi", "", job, ""},
      {"NETWORK", "NETWORK", "", job, ""},
      {"USB goes to the spooler", "USB", "", job, "printer_name required for USB printer"},
      {"usb with a name of spaces", "usb", "   ", job, "printer_name required for USB printer"},
      {"BlueTooth refused", "BlueTooth", "", job, "bluetooth printing is not supported yet; use LAN or USB"},
      {"bt with a name still refused", "bt", "BT-58", job, "bluetooth printing is not supported yet; use LAN or USB"},
      {"leading space is not trimmed here", " lan", "", job, "unsupported conn_type:  lan"},
      {"unknown type keeps its case", "Serial", "", job, "unsupported conn_type: Serial"},
      {"empty type", "", "", job, "unsupported conn_type: "},
      {"empty data before unknown type", "serial", "", "", "empty print data"},
      {"empty data before bluetooth", "bt", "", "", "empty print data"},
      {"empty data before lan", "lan", "", "", "empty print data"},
  };
  std::size_t printed = 0;
  for (const Case& c : cases) {
    const Target target{c.connType, "127.0.0.1", fake->port(), c.printerName};
    const base::Error err = Print(target, c.data).err;
    EXPECT_EQ(err.text(), c.wantErr) << c.name;
    if (!c.wantErr.empty()) continue;
    ASSERT_EQ(fake->waitForJob(printed, 5s), job) << c.name;
    ++printed;
  }
  EXPECT_EQ(fake->connectionCount(), printed);
}

}  // namespace
}  // namespace printagent::printer
