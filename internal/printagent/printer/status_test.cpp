// Printer status: the ESC/POS answer bytes decoded, and asked of fake
// network printers that answer, answer in pieces, answer garbage or never.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "printagent/printer/status.h"
#include "printagent/printer/test_target.h"
#include "tests/support/fake_printer.h"

namespace printagent::printer {
namespace {

using namespace std::chrono_literals;
using testsupport::FakePrinter;

// Spelled out apart from the sender's own constant, so a change to the bytes sent makes the
// LanStatus test fail.
const std::string kRequests("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12);

// What the answer shows, as the route writes it; "-" for a field left out.
struct Shown {
  // The case tables fill these by position, so a new or moved field means changing show and each
  // row.
  std::string answered, recognised, raw, online, coverOpen, paper, error, drawer;
};

Shown show(const PrinterStatus& s) {
  // Three outcomes, so that a flag left out is not mistaken for one reported as false.
  const auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "-"; };
  const auto text = [](const std::optional<std::string>& t) { return t ? *t : "-"; };
  return {flag(s.answered), flag(s.recognised), text(s.raw), flag(s.online), flag(s.coverOpen),
          text(s.paper), flag(s.error), text(s.drawerSignal)};
}

// Compares field by field without stopping, so one run names each field that differs.
void expectShown(const PrinterStatus& got, const Shown& want) {
  const Shown s = show(got);
  EXPECT_EQ(s.answered, want.answered);
  EXPECT_EQ(s.recognised, want.recognised);
  EXPECT_EQ(s.raw, want.raw);
  EXPECT_EQ(s.online, want.online);
  EXPECT_EQ(s.coverOpen, want.coverOpen);
  EXPECT_EQ(s.paper, want.paper);
  EXPECT_EQ(s.error, want.error);
  EXPECT_EQ(s.drawer, want.drawer);
}

// Epson layout: printer, off-line, error, paper-sensor status.
TEST(DecodeRealTimeStatus, EpsonLayout) {
  // In "1e 52 1a 12" the first byte has 0x08, so off line, and 0x04, so drawer high; 0x40 in the
  // second and 0x08 in the third each mean an error. The same bit differs by position: 0x20 is
  // paper out in the second byte but an error in the third. Good rows expect "-" for recognised,
  // as the decoder only ever sets it to false.
  const struct {
    const char* name;
    std::string bytes;
    Shown want;
  } cases[] = {
      {"online, all well", "\x16\x12\x12\x12", {"true", "-", "16 12 12 12", "true", "false", "ok", "false", "high"}},
      {"drawer low", "\x12\x12\x12\x12", {"true", "-", "12 12 12 12", "true", "false", "ok", "false", "low"}},
      {"cover open, off line", "\x1e\x16\x12\x12", {"true", "-", "1e 16 12 12", "false", "true", "ok", "false", "high"}},
      {"paper near end", "\x16\x12\x12\x1e", {"true", "-", "16 12 12 1e", "true", "false", "near_end", "false", "high"}},
      {"paper out, stopped", "\x1e\x32\x12\x7e", {"true", "-", "1e 32 12 7e", "false", "false", "out", "false", "high"}},
      {"error occurred", "\x1e\x52\x1a\x12", {"true", "-", "1e 52 1a 12", "false", "false", "ok", "true", "high"}},
      {"unrecoverable error only", "\x16\x12\x32\x12", {"true", "-", "16 12 32 12", "true", "false", "ok", "true", "high"}},
      {"fixed bits wrong", "\x16\x12\x12\x13", {"true", "false", "16 12 12 13", "-", "-", "-", "-", "-"}},
      {"garbage", std::string("\xff\x00\x41\x42", 4), {"true", "false", "ff 00 41 42", "-", "-", "-", "-", "-"}},
      {"only two answers", "\x16\x12", {"true", "false", "16 12", "-", "-", "-", "-", "-"}},
      {"nothing", "", {"false", "-", "-", "-", "-", "-", "-", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectShown(decodeRealTimeStatus(c.bytes), c.want);
  }
}

// "HTTP" has the right length, so only the fixed bits reject it: 0x48 & 0x93 is 0, not 0x12. The
// answer in pieces checks that bytes from several reads are joined before decoding.
TEST(LanStatus, AsksTheFourStatusesOnItsOwnConnection) {
  const struct {
    const char* name;
    std::unique_ptr<FakePrinter> printer;
    Shown want;
  } cases[] = {
      {"answers at once", FakePrinter::answeringStatus("\x16\x12\x12\x12", false),
       {"true", "-", "16 12 12 12", "true", "false", "ok", "false", "high"}},
      {"answers in pieces", FakePrinter::answeringStatus("\x16\x12\x12\x7e", true),
       {"true", "-", "16 12 12 7e", "true", "false", "out", "false", "high"}},
      {"answers garbage", FakePrinter::answeringStatus("HTTP", false),
       {"true", "false", "48 54 54 50", "-", "-", "-", "-", "-"}},
      {"never answers", FakePrinter::recording(), {"false", "-", "-", "-", "-", "-", "-", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const auto status = statusOf("LAN", "127.0.0.1", c.printer->port());
    // Holds for the silent printer too: no answer is a status with answered false, not an error.
    ASSERT_TRUE(status.ok()) << status.error().text();
    expectShown(*status, c.want);
    // The printer saw the requests and nothing else, then our end of file.
    EXPECT_EQ(c.printer->awaitJob(0, 5s), kRequests);
    // A silent printer may cost one 2 s wait, as reading stops at the first timeout. Waiting for
    // each of the four bytes would take 8 s and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// A refused connection must give the "connect host:port: " text and the refused code, so callers
// can treat it as they do a failed print.
TEST(LanStatus, FailuresAreThoseOfPrinting) {
  testsupport::RefusingPort refusing;
  const auto refused = statusOf("lan", "127.0.0.1", refusing.port());
  ASSERT_FALSE(refused.ok());
  // Searching from position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own wording after it open.
  EXPECT_EQ(refused.error().text().rfind("connect 127.0.0.1:" + std::to_string(refusing.port()) + ": ", 0), 0u)
      << refused.error().text();
  EXPECT_EQ(refused.error().code(), base::Code::printer_refused);
}

}  // namespace
}  // namespace printagent::printer
