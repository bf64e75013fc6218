// The portable parts of the spooler transport: the write
// loop against a spooler that takes less than it is given, UTF-16 names.
#include <gtest/gtest.h>

#include <string>

#include "printagent/printer/spooler.h"

namespace printagent::printer {
namespace {

// A spooler write that accepts at most `perCall` bytes per call; after
// `acceptTotal` bytes it accepts nothing (or fails, when failText is set).
struct FakeSpooler {
  std::size_t perCall;
  std::size_t acceptTotal;
  std::string failText;
  std::string received;
  int calls = 0;

  WriteStep write(const char* data, std::size_t size) {
    ++calls;
    const std::size_t room = acceptTotal - received.size();
    if (room == 0 && !failText.empty()) return WriteStep{0, base::Error(failText)};
    const std::size_t n = std::min({size, perCall, room});
    received.append(data, n);
    return WriteStep{n, {}};
  }
};

TEST(WriteAll, KeepsWritingWhileTheSpoolerMakesProgress) {
  const std::string job("\x1b@\x00receipt\n\x1dV\x00", 14);
  struct Case {
    const char* name;
    FakeSpooler spooler;
    std::string wantErr;
    std::size_t wantReceived;
    int wantCalls;
  };
  Case cases[] = {
      {"takes all at once", {100, 100, ""}, "", 14, 1},
      {"takes 3 bytes a call", {3, 100, ""}, "", 14, 5},
      {"stops taking: short write", {4, 6, ""}, "write: short write (6 of 14 bytes)", 6, 3},
      {"takes nothing at all", {4, 0, ""}, "write: short write (0 of 14 bytes)", 0, 1},
      {"fails at once", {4, 0, "The printer is out of paper."}, "write: The printer is out of paper.", 0, 1},
      {"fails after progress", {5, 10, "The handle is invalid."}, "write: The handle is invalid.", 10, 3},
  };
  for (Case& c : cases) {
    const base::Error err =
        writeAll(job, [&](const char* data, std::size_t size) { return c.spooler.write(data, size); });
    EXPECT_EQ(err.text(), c.wantErr) << c.name;
    EXPECT_EQ(c.spooler.received, job.substr(0, c.wantReceived)) << c.name;
    EXPECT_EQ(c.spooler.calls, c.wantCalls) << c.name;
  }
}

}  // namespace
}  // namespace printagent::printer
