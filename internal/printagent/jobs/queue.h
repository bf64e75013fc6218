// Kept jobs waiting for their printer. Each printer's kept jobs form a line
// in arrival order, tried by a thread of that line: the first job is tried
// again after growing pauses (limits.h) and the others wait behind it, so
// tickets reach the kitchen in the order they came. A job whose
// queue_seconds, counted from its arrival, have passed is dropped with one
// log line. Every kept job is in the spool until it is printed or dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "printagent/jobs/job.h"
#include "printagent/jobs/limits.h"
#include "printagent/jobs/registry.h"
#include "printagent/jobs/status.h"
#include "printagent/jobs/spool.h"
#include "printagent/printer/printer.h"

namespace printagent::jobs {

struct Bounds {
  std::size_t jobs = kMaxKeptJobs;
  std::uint64_t bytes = kMaxKeptBytes;
};

// The queue's time: pauses on the steady clock, expiry on wall time. Tests
// step their own and call Queue::wake.
struct QueueClock {
  std::function<std::chrono::steady_clock::time_point()> steady = std::chrono::steady_clock::now;
  std::function<SystemClock::time_point()> wall = SystemClock::now;
};

class Queue {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using PrintFunc = std::function<printer::Delivery(const printer::Target&, std::string_view)>;

  // Each job's events go to status; the registry answers what is kept.
  Queue(std::string spoolDir, std::shared_ptr<Status> status, std::shared_ptr<const Registry> registry,
        Bounds bounds = {}, PrintFunc print = {} /* none: printer::Print */, QueueClock clock = {});
  // Ends the lines' threads; an attempt under way is finished first.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Takes up the jobs the spool holds (once, at start) and logs their count
  // and each file put aside. Returns them, for their Idempotency-Keys.
  std::vector<KeptJob> load();

  // Keeps a job whose first attempts failed (attempts, lastError) or that
  // waits behind kept jobs of its printer (attempts 0): durable when this
  // returns no error. Else nothing is kept: "print queue full" (queue_full),
  // or "cannot keep the job: <cause>".
  base::Error keep(const KeptJob& job, std::string_view data, int attempts, const base::Error& lastError);

  bool empty() const;
  // Kept jobs wait in this printer's line.
  bool waitingIn(const std::string& line) const;
  // The printer took a job just now: its line tries its first job at once.
  void nudge(const std::string& line);

  // The clock moved: each line looks at its pauses and expiries again.
  void wake();
  // Lines with a thread of their own: none means no kept job can be
  // printed, retried or dropped until a job is kept again.
  std::size_t runningLines() const;

  enum class Cancel { cancelled, notQueued, notFound };
  // Drops a kept job that is not being printed, and its file.
  Cancel cancel(const std::string& id);

 private:
  struct Entry {
    KeptJob job;
    int attempts = 0;
    base::Error lastError;
  };
  struct Line {
    std::deque<Entry> jobs;  // arrival order; the first is the one tried
    // Pauses run on the steady clock, so a wall-clock change neither hurries
    // nor stalls the retries; expiry stays on wall time, as it must hold
    // across restarts.
    SteadyClock::time_point nextAttempt;
    bool inFlight = false;  // the first job is being printed
    bool running = false;
    std::thread worker;
  };

  void startLine(const std::string& key, Line& line);  // under mu_
  void dropEndedLines();  // under mu_
  void run(std::string key);
  void dropExpired(Line& line, SystemClock::time_point now);  // under mu_
  void forget(const Entry& entry);  // under mu_

  const Spool spool_;
  const std::shared_ptr<Status> status_;
  const std::shared_ptr<const Registry> registry_;
  const Bounds bounds_;
  const PrintFunc print_;
  const QueueClock clock_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Line, std::less<>> lines_;
  std::size_t jobs_ = 0;  // kept and reserved
  std::uint64_t bytes_ = 0;
  bool stopping_ = false;
};

}  // namespace printagent::jobs
