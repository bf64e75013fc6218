// The fake printers behave as the tests built on them assume.
#include "tests/support/fake_printer.h"

#include "tests/support/loopback.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

TEST(FakePrinter, RecordsEachConnectionAsOneJob) {
  auto printer = FakePrinter::recording();
  const std::string first("\x1b@\x00hello", 8);
  for (const std::string& job : {first, std::string("second")}) {
    const int fd = connectLoopback(printer->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, job.data(), job.size(), 0), static_cast<ssize_t>(job.size()));
    close(fd);
  }
  EXPECT_EQ(printer->awaitJob(0, 5s), first);
  EXPECT_EQ(printer->awaitJob(1, 5s), "second");
  EXPECT_EQ(printer->connectionCount(), 2u);
  EXPECT_EQ(printer->jobs(), (std::vector<std::string>{first, "second"}));
}

TEST(FakePrinter, RefusesOnceStoppedAndOnRefusingPort) {
  auto printer = FakePrinter::recording();
  printer->stopListening();
  const auto refused = [](int port) {
    const int fd = connectLoopback(port);
    const int error = errno;
    if (fd >= 0) close(fd);
    return fd < 0 && error == ECONNREFUSED;
  };
  EXPECT_TRUE(refused(printer->port()));
  RefusingPort refusing;
  EXPECT_TRUE(refused(refusing.port()));
}

TEST(FakePrinter, ResetsAfterTheGivenBytes) {
  auto printer = FakePrinter::resettingAfter(10);
  const int fd = connectLoopback(printer->port());
  ASSERT_GE(fd, 0);
  const std::string chunk(64 * 1024, 'x');
  ssize_t n = 0;
  for (int i = 0; i < 1000 && n >= 0; ++i) n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  EXPECT_LT(n, 0);
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;
  close(fd);
  ASSERT_TRUE(printer->awaitBytes(0, 10, 1s));
  EXPECT_EQ(printer->jobs()[0], std::string(10, 'x'));
}

}  // namespace
}  // namespace testsupport
