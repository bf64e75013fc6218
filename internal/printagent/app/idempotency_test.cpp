// The store of Idempotency-Keys: repeats, waits, bounds and the day's end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "printagent/app/idempotency.h"

namespace printagent::app {
namespace {

using namespace std::chrono_literals;
using Kind = IdempotencyStore::Claim::Kind;

JobOutcome answer(const std::string& jobId) {
  // The error keeps its default, as for a job that went well.
  return {.jobId = jobId, .kind = JobOutcome::Kind::printed, .confirmed = true};
}

TEST(IdempotencyStore, RepeatsGetTheFirstAnswer) {
  IdempotencyStore store;
  ASSERT_EQ(store.claim("k", "h1").kind, Kind::Print);
  store.finish("k", answer("job-1"));
  const auto repeat = store.claim("k", "h1");
  ASSERT_EQ(repeat.kind, Kind::Repeat);
  EXPECT_EQ(repeat.outcome.jobId, "job-1");
  EXPECT_EQ(repeat.outcome.kind, JobOutcome::Kind::printed);
  // The key alone is not enough: a different body hash under it is refused, and the stored answer
  // is not given out.
  EXPECT_EQ(store.claim("k", "h2").kind, Kind::Mismatch);
  // The same body under another key is a job of its own.
  EXPECT_EQ(store.claim("other", "h1").kind, Kind::Print);
}

TEST(IdempotencyStore, ARepeatDuringTheJobWaitsForItsEnd) {
  IdempotencyStore store;
  ASSERT_EQ(store.claim("k", "h").kind, Kind::Print);
  EXPECT_EQ(store.claim("k", "other body").kind, Kind::Mismatch);  // at once, not after the job
  // The async policy is needed: a deferred call would not start until get, and wait_for would
  // report deferred instead of timeout.
  auto repeat = std::async(std::launch::async, [&] { return store.claim("k", "h"); });
  EXPECT_EQ(repeat.wait_for(100ms), std::future_status::timeout);
  store.finish("k", answer("job-1"));
  EXPECT_EQ(repeat.get().kind, Kind::Repeat);

  // A job released (nothing left the agent) lets the waiting repeat print.
  ASSERT_EQ(store.claim("r", "h").kind, Kind::Print);
  auto retry = std::async(std::launch::async, [&] { return store.claim("r", "h"); });
  EXPECT_EQ(retry.wait_for(100ms), std::future_status::timeout);
  store.release("r");
  // The waiter finds no entry after the release, so it takes the key over as if it were the first.
  EXPECT_EQ(retry.get().kind, Kind::Print);
}

TEST(IdempotencyStore, BoundsDropTheOldestAnsweredKeys) {
  IdempotencyStore::Bounds bounds;
  bounds.keys = 3;
  IdempotencyStore store(bounds);
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_EQ(store.claim(key, "h").kind, Kind::Print);
  }
  store.finish("b", answer("job-b"));
  store.finish("c", answer("job-c"));
  // "a" is still printing, so "b", the oldest answered, makes room.
  ASSERT_EQ(store.claim("d", "h").kind, Kind::Print);
  EXPECT_EQ(store.size(), 3u);
  // Checked before "b" is claimed again, because that claim drops "c", by then the only answered
  // key.
  EXPECT_EQ(store.claim("c", "h").kind, Kind::Repeat);
  EXPECT_EQ(store.claim("b", "h").kind, Kind::Print);  // forgotten: prints anew

  IdempotencyStore::Bounds small;
  small.bytes = 2000;  // a few entries' worth
  IdempotencyStore bytesBound(small);
  // Each entry costs at least 461 bytes: 201 for the key, 1 for the hash, 256 of overhead and 3
  // for the job id. Four come to 1844, still under 2000, so a fifth gets in; after that every
  // claim has to drop one first.
  for (int i = 0; i < 50; ++i) {
    const std::string key = std::string(200, 'k') + std::to_string(i);
    ASSERT_EQ(bytesBound.claim(key, "h").kind, Kind::Print);
    bytesBound.finish(key, answer("job"));
  }
  EXPECT_LE(bytesBound.size(), 5u);
}

TEST(IdempotencyStore, KeysLastTheirTime) {
  IdempotencyStore::Clock::time_point now{};
  // The clock reads the local by reference, so adding to it moves the store's time.
  IdempotencyStore store(IdempotencyStore::Bounds{}, [&now] { return now; });
  ASSERT_EQ(store.claim("k", "h").kind, Kind::Print);
  store.finish("k", answer("job-1"));
  now += 24h - 1s;
  // At 86,399 s the key is still younger than 86,400 s. The repeat does not renew it, so one more
  // second ends it.
  EXPECT_EQ(store.claim("k", "h").kind, Kind::Repeat);
  now += 1s;
  EXPECT_EQ(store.claim("k", "h").kind, Kind::Print);
}

TEST(IdempotencyKey, VisibleASCIIOfOneTo255Characters) {
  EXPECT_TRUE(validIdempotencyKey("8e0b7a5c-3f1d-4d9e-9a64-2b6f0c1e7d42"));
  // The first and the last character allowed, 0x21 and 0x7E.
  EXPECT_TRUE(validIdempotencyKey("!~"));
  EXPECT_TRUE(validIdempotencyKey(std::string(255, 'x')));
  EXPECT_FALSE(validIdempotencyKey(""));
  EXPECT_FALSE(validIdempotencyKey(std::string(256, 'x')));
  EXPECT_FALSE(validIdempotencyKey("a b"));
  // The explicit length keeps the zero byte; a plain literal would end at "a" and pass.
  EXPECT_FALSE(validIdempotencyKey(std::string("a\0b", 3)));
  EXPECT_FALSE(validIdempotencyKey("caf\xc3\xa9"));
  // 0x7F lies just past the last allowed character.
  EXPECT_FALSE(validIdempotencyKey("del\x7f"));
  EXPECT_NE(jobBodyHash("/print", "{}"), jobBodyHash("/print/test", "{}"));
  // 32 digest bytes, two hex digits each.
  EXPECT_EQ(jobBodyHash("/print", "{}").size(), 64u);
}

}  // namespace
}  // namespace printagent::app
