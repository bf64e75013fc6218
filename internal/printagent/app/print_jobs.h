// One job's life, from its decoded request to its answer: its key claimed,
// its printer found once, the job printed in that printer's line or kept,
// and each event reported once to the job status listeners (the registry
// and the log). The routes decode, call this, and send what it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "printagent/app/envelope.h"
#include "printagent/app/idempotency.h"
#include "printagent/jobs/queue.h"
#include "printagent/jobs/status.h"
#include "printagent/printer/printer.h"

namespace printagent::app {

struct PrintOrder {
  printer::Target target;
  std::string_view data;
  std::int64_t queueSeconds = 0;  // 0: answered at once, never kept
  std::optional<std::string> key;  // the request's Idempotency-Key
  std::string bodyHash;  // with a key: "the same job" (jobBodyHash)
  bool logged = true;  // its log lines are written (false: a LAN peer past its allowance)
};

class PrintJobs {
 public:
  // queue may be null: no job is kept then.
  PrintJobs(std::shared_ptr<jobs::Status> status, std::shared_ptr<IdempotencyStore> keys,
            std::shared_ptr<jobs::Queue> queue);

  Response print(const PrintOrder& order) const;

 private:
  // The job printed, failed or kept; mayHavePrinted: some of it may have
  // reached the printer.
  JobOutcome run(const PrintOrder& order, const std::string& jobId, bool& mayHavePrinted) const;
  JobOutcome fail(const std::string& jobId, const base::Error& err) const;
  JobOutcome keep(const PrintOrder& order, const jobs::KeptJob& job, int attempts, const base::Error& lastError) const;

  const std::shared_ptr<jobs::Status> status_;
  const std::shared_ptr<IdempotencyStore> keys_;
  const std::shared_ptr<jobs::Queue> queue_;
};

// The answer to a job's request, or to a repeat of it (duplicate).
Response answerFor(const JobOutcome& outcome, bool duplicate);

}  // namespace printagent::app
