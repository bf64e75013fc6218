// The fake printers behave as the tests built on them assume.
#include "tests/support/fake_printer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Connects to 127.0.0.1:port; -errno on failure.
int dial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    close(fd);
    return -saved;
  }
  return fd;
}

TEST(FakePrinter, RecordsEachConnectionAsOneJob) {
  auto printer = FakePrinter::recording();
  const std::string first("\x1b@\x00hello", 8);
  for (const std::string& job : {first, std::string("second")}) {
    const int fd = dial(printer->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, job.data(), job.size(), 0), static_cast<ssize_t>(job.size()));
    close(fd);
  }
  EXPECT_EQ(printer->waitForJob(0, 5s), first);
  EXPECT_EQ(printer->waitForJob(1, 5s), "second");
  EXPECT_EQ(printer->connectionCount(), 2u);
  EXPECT_EQ(printer->jobs(), (std::vector<std::string>{first, "second"}));
}

TEST(FakePrinter, RefusesOnceStoppedAndOnRefusingPort) {
  auto printer = FakePrinter::recording();
  printer->stopListening();
  EXPECT_EQ(dial(printer->port()), -ECONNREFUSED);
  RefusingPort refusing;
  EXPECT_EQ(dial(refusing.port()), -ECONNREFUSED);
}

TEST(FakePrinter, ResetsAfterTheGivenBytes) {
  auto printer = FakePrinter::resettingAfter(10);
  const int fd = dial(printer->port());
  ASSERT_GE(fd, 0);
  const std::string chunk(64 * 1024, 'x');
  ssize_t n = 0;
  for (int i = 0; i < 1000 && n >= 0; ++i) n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  EXPECT_LT(n, 0);
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;
  close(fd);
  ASSERT_TRUE(printer->waitForBytes(0, 10, 1s));
  EXPECT_EQ(printer->jobs()[0], std::string(10, 'x'));
}

}  // namespace
}  // namespace testsupport
