// Large bodies' memory is reused while warm and given back once cold.
#include "printagent/httpserver/warm_bodies.h"

#include <gtest/gtest.h>

#include <thread>

namespace printagent::httpserver {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Writing all `size` bytes stays within the reserved capacity, so the string keeps the memory that
// take gave it.
std::string bodyOf(WarmBodies& bodies, std::size_t size) {
  std::string body = bodies.take(size);
  body.assign(size, 'x');  // as a request fills it
  return body;
}

TEST(WarmBodies, ReusesTheSmallestKeptBodyThatFits) {
  // The long keepFor keeps expiry out of this test.
  WarmBodies bodies(60s, 64 * kMiB);
  std::string small = bodyOf(bodies, 1 * kMiB), large = bodyOf(bodies, 8 * kMiB);
  // Moving a string this large hands over its buffer, so equal pointers mean the same memory was
  // reused.
  const char* smallMemory = small.data();
  const char* largeMemory = large.data();
  // The large body goes in first, so a search that took the first fit would pick it and fail
  // below.
  bodies.giveBack(std::move(large));
  bodies.giveBack(std::move(small));

  std::string taken = bodies.take(kMiB / 2);
  EXPECT_EQ(taken.data(), smallMemory) << "a small job leaves the large memory warm";
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(bodies.take(3 * kMiB).data(), largeMemory) << "the large memory fits a mid-size job";
  EXPECT_EQ(bodies.keptBytes(), 0u);

  const std::string fresh = bodies.take(2 * kMiB);  // nothing kept: new memory
  EXPECT_GE(fresh.capacity(), 2 * kMiB);
}

TEST(WarmBodies, KeepsAtMostMaxBytesDroppingTheOldest) {
  // Three bodies of 2 MiB make 6, over the cap of 5, so the first is dropped and about 4 remain.
  WarmBodies bodies(60s, 5 * kMiB);
  std::string first = bodyOf(bodies, 2 * kMiB), second = bodyOf(bodies, 2 * kMiB), third = bodyOf(bodies, 2 * kMiB);
  const char* thirdMemory = third.data();
  bodies.giveBack(std::move(first));
  bodies.giveBack(std::move(second));
  bodies.giveBack(std::move(third));
  EXPECT_LE(bodies.keptBytes(), 5 * kMiB);
  EXPECT_GE(bodies.keptBytes(), 4 * kMiB);
  // Between equal capacities take picks the earlier one, here the second body; it is not given
  // back, which leaves only the third.
  bodies.take(kMiB);
  EXPECT_EQ(bodies.take(kMiB).data(), thirdMemory) << "the newest was kept";

  bodies.giveBack(std::string(6 * kMiB, 'x'));  // over the cap alone: not kept
  EXPECT_EQ(bodies.keptBytes(), 0u);
}

TEST(WarmBodies, GivesMemoryBackOnceCold) {
  WarmBodies bodies(50ms, 64 * kMiB);
  bodies.giveBack(bodyOf(bodies, 4 * kMiB));
  EXPECT_GT(bodies.keptBytes(), 0u);
  // Polls up to a generous deadline, as the releaser thread may run well after the 50 ms on a busy
  // machine.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (bodies.keptBytes() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bodies.keptBytes(), 0u);

  // And keeps working after that.
  bodies.giveBack(bodyOf(bodies, 4 * kMiB));
  // The releaser does not end when the list runs empty; it waits, and this body wakes it.
  EXPECT_GT(bodies.keptBytes(), 0u);
}

}  // namespace
}  // namespace printagent::httpserver
