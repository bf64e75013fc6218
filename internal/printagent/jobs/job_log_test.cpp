// The [print] lines of a job's life: each event once, and a job whose first
// line was left out (a LAN peer past its allowance) leaves out the rest.
#include <gtest/gtest.h>

#include "printagent/jobs/job_log.h"
#include "tests/support/log_capture.h"

namespace printagent::jobs {
namespace {

JobInfo job(const std::string& id, std::int64_t queueSeconds) {
  return JobInfo{.id = id,
                 .target = {.connType = "lan", .address = "10.0.0.5", .port = 9100},
                 .bytes = 12,
                 .queueSeconds = queueSeconds};
}

KeptJob kept(const std::string& id) { return KeptJob{.id = id, .queueSeconds = 600}; }

TEST(JobLog, EachEventOnceAndAQuietJobWhole) {
  const struct {
    const char* name;
    bool logged;
    std::vector<std::string> want;
  } cases[] = {
      {"logged", true,
       {"[print] type=lan addr=10.0.0.5 name= bytes=12 job=J", "[print] job=J queued for up to 600 s",
        "[print] job=J printed confirmed after 3 attempts"}},
      {"past its peer's allowance", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    JobLog lines;
    lines.received(job("J", 600), c.logged);
    lines.waiting(kept("J"), 1, base::Error("connect 10.0.0.5:9100: i/o timeout"));
    lines.attempting("J");
    lines.waiting(kept("J"), 2, base::Error("connect 10.0.0.5:9100: i/o timeout"));  // a retry: no line of its own
    lines.finished("J", Outcome{.state = State::printed, .confirmed = true, .attempts = 3});
    EXPECT_EQ(log.count("[print] "), static_cast<int>(c.want.size())) << log.text();
    for (const std::string& line : c.want) EXPECT_EQ(log.count(line), 1) << line << "\n" << log.text();
  }
}

// A job kept by an earlier run logs how it ends, not that it was queued.
TEST(JobLog, ARestoredJobLogsItsEnd) {
  testsupport::LogCapture log;
  JobLog lines;
  lines.restored(job("R", 60));
  lines.waiting(kept("R"), 1, base::Error("connect 10.0.0.5:9100: i/o timeout"));
  lines.finished("R", Outcome{.state = State::expired, .error = base::Error("connect 10.0.0.5:9100: i/o timeout"), .attempts = 2});
  EXPECT_EQ(log.count("[print] "), 1) << log.text();
  EXPECT_EQ(log.count("[print] job=R expired after 60 s, 2 attempts, last error: \"connect 10.0.0.5:9100: i/o timeout\""),
            1)
      << log.text();
}

}  // namespace
}  // namespace printagent::jobs
