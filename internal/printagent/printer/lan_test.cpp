// Raw TCP jobs against fake printers on the loopback interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "printagent/printer/network_printer.h"
#include "printagent/printer/printer.h"
#include "printagent/printer/test_target.h"
#include "tests/support/fake_printer.h"

namespace printagent::printer {
namespace {

using namespace std::chrono_literals;
using testsupport::FakePrinter;
using testsupport::RefusingPort;

std::string randomBytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(PrintLAN, DeliversTheExactBytes) {
  auto fake = FakePrinter::recording();
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  const std::string jobs[] = {std::string("\x1b@\x00\x1dV\x00", 6), everyByte, randomBytes(8 << 20)};
  for (std::size_t i = 0; i < std::size(jobs); ++i) {
    const Delivery delivery = printTo("lan", "127.0.0.1", fake->port(), jobs[i]);
    ASSERT_FALSE(delivery.err) << i << ": " << delivery.err.text();
    EXPECT_TRUE(delivery.confirmed) << i;
    const auto got = fake->awaitJob(i, 10s);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_TRUE(*got == jobs[i]) << "job " << i << " arrived changed, " << got->size() << " bytes";
  }
}

TEST(PrintLAN, ResolvesHostNames) {
  auto fake = FakePrinter::recording();
  // localhost may resolve to ::1 first, where nothing listens; the dial
  // goes on to 127.0.0.1.
  ASSERT_FALSE(printTo("lan", "localhost", fake->port(), "hello").err);
  EXPECT_EQ(fake->awaitJob(0, 5s), "hello");
}

// A printer that takes one connection at a time gets every job whole, one
// after another; "localhost" is the same printer as 127.0.0.1.
TEST(PrintLAN, JobsForOnePrinterGoOneAtATime) {
  auto fake = FakePrinter::oneAtATime();
  constexpr int kJobs = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    threads.emplace_back([&, i] {
      const char* address = i % 2 == 0 ? "127.0.0.1" : "localhost";
      errors[i] = printTo("lan", address, fake->port(), std::string(100000, char('a' + i))).err.text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(fake->refusedCount(), 0u);
  EXPECT_EQ(fake->mostAtOnce(), 1u);
  std::vector<std::string> got;
  for (int i = 0; i < kJobs; ++i) got.push_back(fake->awaitJob(i, 5s).value_or("missing"));
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(got[i], std::string(100000, char('a' + i)));
}

// Each job to a printer that keeps its connection open holds the printer
// for the hand-over wait; a second printer is not held up by the first.
TEST(PrintLAN, PrintersRunSideBySide) {
  auto first = FakePrinter::keepingOpen();
  auto second = FakePrinter::keepingOpen();
  const auto start = std::chrono::steady_clock::now();
  auto job = [](const FakePrinter& printer) {
    return std::thread([&printer] { EXPECT_FALSE(printTo("lan", "127.0.0.1", printer.port(), "x").err); });
  };
  std::thread a1 = job(*first), a2 = job(*first), b = job(*second);
  ASSERT_TRUE(first->awaitConnections(1, 5s));
  ASSERT_TRUE(second->awaitConnections(1, 5s));
  const auto bothConnected = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(first->awaitConnections(2, 10s));
  const auto firstsSecondJob = std::chrono::steady_clock::now() - start;
  a1.join();
  a2.join();
  b.join();
  // The second printer's job began while the first printer's first job
  // waited for its hand-over; the first printer's second job only after.
  EXPECT_LT(bothConnected, firstsSecondJob);
  EXPECT_GE(firstsSecondJob, 2500ms);
  EXPECT_EQ(first->mostAtOnce(), 1u);
}

// Port 0 and negative ports mean 9100. Where 9100 can be taken the job
// arrives there; otherwise the endpoint in the error shows the port chosen.
TEST(PrintLAN, DefaultPortIs9100) {
  std::unique_ptr<FakePrinter> fake;
  try {
    fake = FakePrinter::recordingOn("127.0.0.1", 9100);
  } catch (const std::runtime_error&) {
  }
  std::size_t printed = 0;
  for (const std::int64_t port : {std::int64_t{0}, std::int64_t{-5}}) {
    const base::Error err = printTo("lan", " \t127.0.0.1  ", port, "job").err;
    if (fake) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(fake->awaitJob(printed++, 5s), "job");
    } else if (err) {
      EXPECT_TRUE(startsWith(err.text(), "connect 127.0.0.1:9100: ")) << err.text();
    }
  }
}

TEST(PrintLAN, Failures) {
  auto fake = FakePrinter::recording();  // must stay untouched by every case
  const RefusingPort refusing;
  const std::string p = std::to_string(fake->port());
  struct Case {
    const char* name;
    std::string address;
    std::int64_t port;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"empty address", "", 0, "address required for LAN printer"},
      {"address of spaces", " \t ", fake->port(), "address required for LAN printer"},
      {"address with its own port", "127.0.0.1:" + p, fake->port(), "connect 127.0.0.1:" + p + ":" + p + ": "},
      {"bare IPv6 literal", "::1", fake->port(), "connect ::1:" + p + ": "},
      {"port out of range", "127.0.0.1", 70000, "connect 127.0.0.1:70000: "},
      {"unclosed bracket", "[::1", fake->port(), "connect [::1:" + p + ": "},
      {"nothing listening", "127.0.0.1", refusing.port(),
       "connect 127.0.0.1:" + std::to_string(refusing.port()) + ": Connection refused"},
  };
  for (const Case& c : cases) {
    const Delivery delivery = printTo("lan", c.address, c.port, "job");
    const base::Error& err = delivery.err;
    EXPECT_FALSE(delivery.mayHavePrinted) << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(startsWith(err.text(), c.wantPrefix)) << c.name << ": " << err.text();
    EXPECT_GT(err.text().size(), c.wantPrefix.size() - 1) << c.name;
  }
  EXPECT_EQ(fake->connectionCount(), 0u);
}

TEST(PrintLAN, BracketedIPv6Literal) {
  std::unique_ptr<FakePrinter> fake;
  try {
    fake = FakePrinter::recordingOn("::1", 0);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  ASSERT_FALSE(printTo("lan", "[::1]", fake->port(), std::string("v6\0job", 6)).err);
  EXPECT_EQ(fake->awaitJob(0, 5s), std::string("v6\0job", 6));
}

TEST(PrintLAN, PrinterResettingMidJobFailsTheWrite) {
  auto fake = FakePrinter::resettingAfter(4096);
  const Delivery delivery = printTo("lan", "127.0.0.1", fake->port(), std::string(64 << 20, 'R'));
  const base::Error& err = delivery.err;
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "write: ")) << err.text();
  EXPECT_NE(err.text(), "write: i/o timeout");
  EXPECT_TRUE(delivery.mayHavePrinted);
}

// One slow test: a printer that never reads blocks the write until the
// deadline, 10 seconds after the dial.
TEST(PrintLAN, PrinterNeverReadingTimesOutAfterTenSeconds) {
  auto fake = FakePrinter::neverReading();
  const std::string job(64 << 20, 'N');  // far beyond both kernel buffers
  const auto start = std::chrono::steady_clock::now();
  const base::Error err = printTo("lan", "127.0.0.1", fake->port(), job).err;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.text(), "write: i/o timeout");
  EXPECT_GE(elapsed, 9500ms);
  EXPECT_LT(elapsed, 20s);
}

}  // namespace
}  // namespace printagent::printer

namespace printagent::printer {
namespace {

TEST(PrinterAddress, LoopbackAndLinkLocalAreNoPrintersExceptTheBridgePorts) {
  const struct {
    const char* address;
    unsigned short port;
    const char* refusal;  // what the reason starts with; "" for a printer address
  } cases[] = {
      {"127.0.0.1", 16379, "127.0.0.1 is this PC's loopback"},
      {"127.0.0.1", 9110, "127.0.0.1 is this PC's loopback"},  // the agent itself
      {"127.0.0.1", 9099, "127.0.0.1 is this PC's loopback"},
      {"127.0.0.1", 9100, ""},
      {"127.0.0.1", 9109, ""},
      {"127.3.2.1", 80, "127.3.2.1 is this PC's loopback"},
      {"::1", 6379, "::1 is this PC's loopback"},
      {"::1", 9105, ""},
      {"::ffff:127.0.0.1", 6379, "127.0.0.1 is this PC's loopback"},
      {"::ffff:127.0.0.1", 9100, ""},
      {"0.0.0.0", 6379, "0.0.0.0 is the unspecified address"},
      {"0.0.0.0", 9100, "0.0.0.0 is the unspecified address"},
      {"::", 9100, ":: is the unspecified address"},
      {"169.254.169.254", 80, "169.254.169.254 is a link-local address"},
      {"169.254.10.20", 9100, "169.254.10.20 is a link-local address"},
      {"fe80::1", 9100, "fe80::1 is a link-local address"},
      {"::ffff:169.254.169.254", 80, "169.254.169.254 is a link-local address"},
      {"192.168.1.50", 9100, ""},
      {"10.0.0.5", 6379, ""},  // a LAN device on any port: -allow-origin guards those
      {"169.255.0.1", 9100, ""},
      {"fd00::5", 9100, ""},
      {"128.0.0.1", 9100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
    const std::string why = printerAddressError(tcp::endpoint(net::ip::make_address(c.address), c.port));
    if (*c.refusal == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_TRUE(why.starts_with(c.refusal)) << why;
    }
  }
}

// A page's job: refused before any connection when the target is not a
// printer address; the same target without the page's mark prints as ever.
TEST(PrintLAN, AWebPagesJobReachesPrinterAddressesOnly) {
  auto service = FakePrinter::recording();  // a database, say, on a loopback port
  std::unique_ptr<FakePrinter> bridge;
  try {
    bridge = FakePrinter::recordingAsBridge();
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  const std::string port = std::to_string(service->port());
  const struct {
    const char* name;
    std::string address;
    int port;
    bool fromPage;
    std::string error;  // "" when it prints
  } cases[] = {
      {"this PC's service", "127.0.0.1", service->port(), true,
       "connect 127.0.0.1:" + port + ": not a printer address: 127.0.0.1 is this PC's loopback; "
       "a local print bridge listens on port 9100-9109"},
      {"by name", "localhost", service->port(), true, "connect localhost:" + port + ": not a printer address: "},
      {"in IPv6", "[::1]", service->port(), true, "connect [::1]:" + port + ": not a printer address: ::1 is "},
      {"the unspecified address", "0.0.0.0", service->port(), true,
       "connect 0.0.0.0:" + port + ": not a printer address: 0.0.0.0 is the unspecified address"},
      {"a cloud metadata address", "169.254.169.254", 80, true,
       "connect 169.254.169.254:80: not a printer address: 169.254.169.254 is a link-local address"},
      {"a bridge on its port", "127.0.0.1", bridge->port(), true, ""},
      {"not from a page: as ever", "127.0.0.1", service->port(), false, ""},
  };
  std::size_t printed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Delivery delivery = printTo("lan", c.address, c.port, "SET pwned 1\r\n", c.fromPage);
    if (c.error.empty()) {
      EXPECT_FALSE(delivery.err) << delivery.err.text();
      ++printed;
    } else {
      EXPECT_TRUE(delivery.err.text().starts_with(c.error)) << delivery.err.text();
      EXPECT_FALSE(delivery.mayHavePrinted);
    }
  }
  EXPECT_EQ(bridge->connectionCount(), 1u);
  EXPECT_EQ(service->connectionCount(), 1u) << "only the job that did not come from a page";
  EXPECT_EQ(printed, 2u);
}

}  // namespace
}  // namespace printagent::printer
