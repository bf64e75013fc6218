// Print chooses the transport by the printer's kind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "printagent/printer/printer.h"
#include "printagent/printer/test_target.h"
#include "tests/support/fake_printer.h"

namespace printagent::printer {
namespace {

using namespace std::chrono_literals;
using testsupport::FakePrinter;

// The type is matched without regard to case or a leading space, and empty data is refused with
// its own code.
TEST(Print, DispatchesByConnectionType) {
  auto fake = FakePrinter::recording();
  // The explicit length keeps the trailing zero byte, which a plain C string would lose.
  const std::string job("\x1b@job\x00", 6);
  struct Case {
    const char* name;
    std::string connType;
    std::string data;
    std::string wantErr;  // empty: printed over TCP to the fake printer
    base::Code wantCode = base::Code::none;
  };
  const Case cases[] = {
      {"lan", "lan", job, ""},
      {"LAN in capitals", "LAN", job, ""},
      {"WiFi mixed case", "WiFi", job, ""},
      {"NETWORK", "NETWORK", job, ""},
      {"leading space trimmed", " lan", job, ""},
      {"empty data", "lan", "", "empty print data", base::Code::invalid_data},
  };
  // Index of the next job awaited at the fake printer; only cases that print advance it.
  std::size_t printed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = printTo(c.connType, "127.0.0.1", fake->port(), c.data).err;
    EXPECT_EQ(err.text(), c.wantErr);
    EXPECT_EQ(err.code(), c.wantCode);
    if (!c.wantErr.empty()) continue;
    ASSERT_EQ(fake->awaitJob(printed, 5s), job);
    ++printed;
  }
  // Five cases print, so five connections are expected: the empty job must fail before it
  // connects.
  EXPECT_EQ(fake->connectionCount(), printed);
}

}  // namespace
}  // namespace printagent::printer
