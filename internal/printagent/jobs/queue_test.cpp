// The retry lines with a printer of the test's own: kept jobs print once and
// in order when the printer comes back, expire when it does not, and the
// bounds and the disk refuse a job before anything is claimed.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "printagent/base/files.h"
#include "printagent/jobs/job_log.h"
#include "printagent/jobs/queue.h"
#include "tests/support/log_capture.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/eventually.h"

namespace printagent::jobs {
namespace {

using namespace std::chrono_literals;

// A printer that refuses connections until switched on, and records what it takes.
class SwitchedPrinter {
 public:
  printer::Delivery print(const printer::Target&, std::string_view data) {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (!on_) return printer::Delivery::unreachable(base::Error("connect 127.0.0.1:9101: connection refused"), false);
    printed_.emplace_back(data);
    return printer::Delivery::handedOver(true);
  }
  void switchOn() {
    std::lock_guard lock(mu_);
    on_ = true;
  }
  std::vector<std::string> printed() const {
    std::lock_guard lock(mu_);
    return printed_;
  }
  int attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  mutable std::mutex mu_;
  bool on_ = false;
  int attempts_ = 0;
  std::vector<std::string> printed_;
};

// The tests' time, stepped by hand: a pause or an expiry passes at once,
// and "nothing more happens" is shown by time passing, not by waiting.
class SteppedClock {
 public:
  QueueClock clock() {
    return {[this] { return std::chrono::steady_clock::time_point(offset()); },
            [this] { return SystemClock::time_point(kStart + offset()); }};
  }
  void step(std::chrono::seconds by) {
    std::lock_guard lock(mu_);
    offset_ += by;
  }
  SystemClock::time_point wallNow() { return SystemClock::time_point(kStart + offset()); }

 private:
  static constexpr std::chrono::seconds kStart{1'700'000'000};
  std::chrono::seconds offset() {
    std::lock_guard lock(mu_);
    return offset_;
  }
  std::mutex mu_;
  std::chrono::seconds offset_{0};
};

KeptJob jobFor(const std::string& id, SystemClock::time_point received, std::int64_t queueSeconds = 600) {
  KeptJob job;
  job.id = id;
  job.received = received;
  job.queueSeconds = queueSeconds;
  job.target = {.connType = "lan", .address = "127.0.0.1", .port = 9101};
  job.line = "tcp 127.0.0.1:9101";
  return job;
}

using testsupport::eventually;

class QueueTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  SwitchedPrinter printer;
  testsupport::LogCapture log;
  SteppedClock time;

  std::unique_ptr<Queue> makeQueue(Bounds bounds = {}, std::string spoolDir = "") {
    return std::make_unique<Queue>(
        spoolDir.empty() ? dir.file("spool") : spoolDir, statusOf(registry), registry, bounds,
        [this](const printer::Target& t, std::string_view d) { return printer.print(t, d); }, time.clock());
  }
  KeptJob jobFor(const std::string& id, std::int64_t queueSeconds = 600) {
    return jobs::jobFor(id, time.wallNow(), queueSeconds);
  }
  // Time passes for the queue, which looks at its lines again.
  void pass(Queue& queue, std::chrono::seconds by) {
    time.step(by);
    queue.wake();
  }
  // The registry and the log listen, as in the agent.
  static std::shared_ptr<Status> statusOf(std::shared_ptr<Registry> registry) {
    return std::make_shared<StatusList>(std::vector<std::shared_ptr<Status>>{registry, std::make_shared<JobLog>()});
  }
  // As the print route does: the job is known, then kept.
  std::optional<std::string> keep(Queue& queue, const KeptJob& job, const std::string& data, int attempts) {
    registry->received({.id = job.id, .received = job.received, .target = job.target, .printerKey = job.line,
                        .bytes = data.size(), .attempts = attempts, .queueSeconds = job.queueSeconds},
                       true);
    KeptJob sized = job;
    sized.bytes = data.size();
    const base::Error err =
        queue.keep(sized, data, attempts,
                   attempts > 0 ? base::Error("connect 127.0.0.1:9101: connection refused") : base::Error());
    return err ? std::optional<std::string>(err.text()) : std::nullopt;
  }
  State stateOf(const std::string& id) const { return registry->find(id).value().state; }
  std::size_t spoolFiles() const {
    auto names = base::listFiles(dir.file("spool"));
    return names.ok() ? names->size() : 0;
  }
};

TEST_F(QueueTest, PrinterBackPrintsEachKeptJobOnceInArrivalOrder) {
  auto queue = makeQueue();
  // The first failed at once; the others came while it waited, so they wait
  // behind it without an attempt of their own.
  ASSERT_EQ(keep(*queue, jobFor("a"), "ticket A", 1), std::nullopt);
  ASSERT_EQ(keep(*queue, jobFor("b"), "ticket B", 0), std::nullopt);
  ASSERT_EQ(keep(*queue, jobFor("c"), "ticket C", 0), std::nullopt);
  EXPECT_EQ(spoolFiles(), 3u);
  EXPECT_TRUE(queue->waitingIn("tcp 127.0.0.1:9101"));
  // The waiting jobs came to a line with kept jobs: it tries at once.
  EXPECT_TRUE(eventually([&] { return printer.attempts() >= 1; }));
  pass(*queue, retryPause(2));
  EXPECT_TRUE(eventually([&] { return printer.attempts() >= 2; }));  // retried after its pause, still off
  EXPECT_EQ(stateOf("a"), State::queued);
  EXPECT_EQ(stateOf("c"), State::queued);
  EXPECT_TRUE(printer.printed().empty());

  printer.switchOn();
  pass(*queue, retryPause(3));
  ASSERT_TRUE(eventually([&] { return printer.printed().size() == 3 && spoolFiles() == 0; }));
  EXPECT_EQ(printer.printed(), (std::vector<std::string>{"ticket A", "ticket B", "ticket C"}));
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_TRUE(eventually([&] { return stateOf(id) == State::printed; })) << id;
  }
  EXPECT_TRUE(queue->empty());
  EXPECT_GE(registry->find("a")->attempts, 2);
  // Its line ended with its last job: a day later nothing was printed twice.
  EXPECT_TRUE(eventually([&] { return queue->runningLines() == 0; }));
  pass(*queue, 24h);
  EXPECT_EQ(printer.printed().size(), 3u);
}

TEST_F(QueueTest, JobExpiresAfterItsQueueSecondsWithOneLogLine) {
  auto queue = makeQueue();
  ASSERT_EQ(keep(*queue, jobFor("gone", 60), "ticket", 1), std::nullopt);
  pass(*queue, 59s);
  EXPECT_EQ(stateOf("gone"), State::queued);
  pass(*queue, 1s);
  ASSERT_TRUE(eventually([&] { return stateOf("gone") == State::expired; }));
  EXPECT_EQ(spoolFiles(), 0u);
  EXPECT_TRUE(queue->empty());
  EXPECT_EQ(log.count("[print] job=gone expired"), 1) << log.text();
  EXPECT_NE(registry->find("gone")->lastError.text().find("connection refused"), std::string::npos);
  EXPECT_TRUE(printer.printed().empty());
}

TEST_F(QueueTest, CancelDropsOnlyAQueuedJob) {
  auto queue = makeQueue();
  ASSERT_EQ(keep(*queue, jobFor("x"), "ticket", 1), std::nullopt);
  EXPECT_EQ(queue->cancel("x"), Queue::Cancel::cancelled);
  EXPECT_EQ(stateOf("x"), State::cancelled);
  EXPECT_EQ(spoolFiles(), 0u);
  EXPECT_EQ(queue->cancel("x"), Queue::Cancel::notQueued);
  EXPECT_EQ(queue->cancel("never"), Queue::Cancel::notFound);
  // Its line has nothing left: however long the printer is back, nothing prints.
  EXPECT_TRUE(eventually([&] { return queue->runningLines() == 0; }));
  printer.switchOn();
  pass(*queue, 24h);
  EXPECT_TRUE(printer.printed().empty());
}

TEST_F(QueueTest, BoundsRefuseWithoutWritingAnything) {
  const struct {
    const char* name;
    Bounds bounds;
    std::vector<std::string> jobs;  // the last is refused
  } cases[] = {
      {"count", {2, 1000}, {"one", "two", "three"}},
      {"bytes", {100, 10}, {"12345", "67890", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir spool;
    auto queue = makeQueue(c.bounds, spool.file("spool"));
    for (std::size_t i = 0; i + 1 < c.jobs.size(); ++i) {
      EXPECT_EQ(keep(*queue, jobFor(c.name + std::to_string(i)), c.jobs[i], 1), std::nullopt);
    }
    EXPECT_EQ(keep(*queue, jobFor(std::string(c.name) + "-last"), c.jobs.back(), 1), "print queue full");
    EXPECT_EQ(base::listFiles(spool.file("spool"))->size(), c.jobs.size() - 1);
    // A cancelled job makes room again.
    ASSERT_EQ(queue->cancel(c.name + std::string("0")), Queue::Cancel::cancelled);
    EXPECT_EQ(keep(*queue, jobFor(std::string(c.name) + "-later"), c.jobs.back(), 1), std::nullopt);
  }
}

// A small file system of the test's own; skipped where mounting is not allowed.
class MountedDir {
 public:
  MountedDir(const std::string& path, const std::string& options) : path_(path) {
    (void)base::makeDirs(path, 0700);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", options == "ro" ? MS_RDONLY : 0,
                       options == "ro" ? "size=64k" : options.c_str()) == 0;
  }
  ~MountedDir() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(QueueTest, DiskThatCannotTakeTheJobAnswersWhyAndKeepsNothing) {
  const struct {
    const char* name;
    std::string options;
    std::size_t jobBytes;
    const char* cause;
  } cases[] = {
      {"full", "size=64k", 200 << 10, "no space left on device"},
      {"read-only", "ro", 10, "read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    MountedDir disk(root.file("disk"), c.options);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    auto queue = makeQueue({}, root.file("disk/spool"));
    const auto refused = keep(*queue, jobFor(c.name), std::string(c.jobBytes, 'j'), 1);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->starts_with("cannot keep the job: ")) << *refused;
    EXPECT_NE(refused->find(c.cause), std::string::npos) << *refused;
    EXPECT_TRUE(queue->empty());
    auto left = base::listFiles(root.file("disk/spool"));
    EXPECT_TRUE(!left.ok() || left->empty());
  }
}

TEST_F(QueueTest, LoadedJobsPrintInArrivalOrder) {
  {
    auto queue = makeQueue();
    for (const char* id : {"1", "2", "3"}) ASSERT_EQ(keep(*queue, jobFor(id), std::string("ticket ") + id, 1), std::nullopt);
  }  // the agent ends with three jobs kept
  EXPECT_EQ(spoolFiles(), 3u);
  printer.switchOn();
  registry = std::make_shared<Registry>();
  auto queue = makeQueue();
  EXPECT_EQ(queue->load().size(), 3u);
  EXPECT_EQ(log.count("[spool] "), 1);
  ASSERT_TRUE(eventually([&] { return printer.printed().size() == 3 && spoolFiles() == 0; }));
  EXPECT_EQ(printer.printed(), (std::vector<std::string>{"ticket 1", "ticket 2", "ticket 3"}));
}

}  // namespace
}  // namespace printagent::jobs
