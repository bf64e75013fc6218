// Requests that carry an Idempotency-Key print at most once per key: a
// repeat while the first is printed waits for its answer, a later repeat
// gets that answer again. Keys are kept in memory for a day, within a
// bound of count and bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::app {

// 1 to 255 visible ASCII characters, as the header's users send
// (UUIDs, order numbers).
bool validIdempotencyKey(std::string_view key);

// How a job's request was answered, to be answered alike to its repeats.
struct JobOutcome {
  // notKept: the job could not be kept, and its key is free again.
  enum class Kind { printed, failed, queued, notKept };
  std::string jobId;
  Kind kind = Kind::printed;
  bool confirmed = false;  // printed
  base::Error error;  // failed, notKept
};

class IdempotencyStore {
 public:
  using Clock = std::chrono::steady_clock;

  struct Bounds {
    // A busy shop prints a few thousand jobs a day; 10,000 keys hold a day
    // of them with room, and a page that sends a key with every job cannot
    // grow the store past this.
    std::size_t keys = 10'000;
    // Keys, body hashes and outcomes of a few hundred bytes each: 10,000 of
    // them fit; 8 MiB is small beside the request bodies the agent admits.
    std::size_t bytes = std::size_t{8} << 20;
    // A retry comes within minutes; a day covers a tablet that comes back
    // online the next morning and sends its queue again.
    Clock::duration keepFor = std::chrono::hours(24);
  };

  using Now = std::function<Clock::time_point()>;
  // now: the clock, which tests step instead of waiting a day.
  IdempotencyStore();
  explicit IdempotencyStore(Bounds bounds, Now now = Clock::now) : bounds_(bounds), now_(std::move(now)) {}

  // What a request with a key is to do.
  struct Claim {
    enum Kind { Print, Repeat, Mismatch } kind;
    JobOutcome outcome;  // Repeat: the first request's
  };
  // Print: the key is this request's until finish or release. Repeat: the
  // same key with the same body (bodyHash) was answered; waits while the
  // first is still being printed. Mismatch: the key belongs to another job.
  Claim claim(const std::string& key, const std::string& bodyHash);
  // The job's outcome, given to its repeats from now on.
  void finish(const std::string& key, JobOutcome outcome);
  // A key answered in an earlier run of the agent (a kept job's), so its
  // repeats get that outcome.
  void remember(const std::string& key, const std::string& bodyHash, JobOutcome outcome);
  // The job failed before any byte left the agent: the key is free again,
  // so sending the job once more may print it.
  void release(const std::string& key);

  std::size_t size() const;

 private:
  struct Entry {
    std::string bodyHash;
    std::optional<JobOutcome> outcome;  // empty while the job is printed
    Clock::time_point created;
    std::size_t bytes = 0;
    std::list<std::string>::iterator age;
  };
  void dropExpired(Clock::time_point now);
  void makeRoom();
  void forget(std::map<std::string, Entry, std::less<>>::iterator it);

  const Bounds bounds_{};
  const Now now_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> byAge_;  // oldest first
  std::size_t bytes_ = 0;
};

// SHA-256 of the route and the body, in hex: "the same job" for a key.
std::string jobBodyHash(std::string_view route, std::string_view body);

}  // namespace printagent::app
