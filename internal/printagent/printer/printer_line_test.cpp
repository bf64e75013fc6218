// The printer lines: arrival order, waits that give up, printers apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "printagent/printer/printer_identity.h"
#include "printagent/printer/printer_line.h"

namespace printagent::printer {
namespace {

using namespace std::chrono_literals;
using Clock = PrinterLines::Clock;

TEST(PrinterLines, TurnsGoInArrivalOrder) {
  PrinterLines lines;
  auto first = lines.waitTurn("p", Clock::now() + 1s);
  ASSERT_TRUE(first.has_value());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 20; ++i) {
    waiters.emplace_back([&, i] {
      auto turn = lines.waitTurn("p", Clock::now() + 30s);
      ASSERT_TRUE(turn.has_value());
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // The next one arrives only once this one stands in line.
    while (lines.length("p") < static_cast<std::size_t>(i + 2)) std::this_thread::yield();
  }
  first.reset();
  for (auto& t : waiters) t.join();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(lines.length("p"), 0u);
}

TEST(PrinterLines, AWaitThatGivesUpHoldsBackNoOne) {
  PrinterLines lines;
  auto first = lines.waitTurn("p", Clock::now() + 1s);
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> thirdHadTurn = false;
  std::thread third;
  const auto start = Clock::now();
  {
    EXPECT_FALSE(lines.waitTurn("p", Clock::now() + 100ms).has_value());  // gives up, leaves the line
    EXPECT_GE(Clock::now() - start, 100ms);
    third = std::thread([&] {
      auto turn = lines.waitTurn("p", Clock::now() + 10s);
      thirdHadTurn = turn.has_value();
    });
    while (lines.length("p") < 2) std::this_thread::yield();
  }
  // Another printer is served at once meanwhile.
  EXPECT_TRUE(lines.waitTurn("other", Clock::now()).has_value());
  first.reset();
  third.join();
  EXPECT_TRUE(thirdHadTurn);
  EXPECT_EQ(busyError().text().rfind("printer busy: ", 0), 0u);
}

TEST(PrinterIdentity, SamePrinterSameKey) {
  const auto v4 = [](const char* a, unsigned short port) { return tcp::endpoint(net::ip::make_address(a), port); };
  EXPECT_EQ(networkPrinterKey(v4("192.168.1.50", 9100)), "tcp 192.168.1.50:9100");
  EXPECT_EQ(networkPrinterKey(v4("::ffff:192.168.1.50", 9100)), "tcp 192.168.1.50:9100");
  EXPECT_EQ(networkPrinterKey(v4("::1", 9100)), "tcp [::1]:9100");
  EXPECT_NE(networkPrinterKey(v4("192.168.1.50", 9100)), networkPrinterKey(v4("192.168.1.50", 9101)));
  EXPECT_EQ(spoolerPrinterKey("Kitchen EPSON"), spoolerPrinterKey("kitchen epson"));
  EXPECT_NE(spoolerPrinterKey("192.168.1.50"), networkPrinterKey(v4("192.168.1.50", 9100)));
}

}  // namespace
}  // namespace printagent::printer
