#include "printagent/app/print_jobs.h"

#include <utility>

#include "printagent/app/job_id.h"

namespace printagent::app {

namespace {

// Holds a key while its job prints; frees it when the job ends without an
// outcome to keep (also if the job is abandoned by an exception).
class KeyClaim {
 public:
  KeyClaim(IdempotencyStore& store, std::string key) : store_(store), key_(std::move(key)) {}
  ~KeyClaim() {
    if (!done_) store_.release(key_);
  }
  KeyClaim(const KeyClaim&) = delete;
  KeyClaim& operator=(const KeyClaim&) = delete;
  void keep(const JobOutcome& outcome) {
    store_.finish(key_, outcome);
    done_ = true;
  }

 private:
  IdempotencyStore& store_;
  std::string key_;
  bool done_ = false;
};

// Whether a repeat of the request must get this outcome rather than print:
// a job that failed before any byte left the agent may be sent again.
bool keyStays(const JobOutcome& outcome, bool mayHavePrinted) {
  switch (outcome.kind) {
    case JobOutcome::Kind::printed:
    case JobOutcome::Kind::queued: return true;
    case JobOutcome::Kind::failed: return mayHavePrinted;
    case JobOutcome::Kind::notKept: return false;
  }
  return false;
}

}  // namespace

Response answerFor(const JobOutcome& outcome, bool duplicate) {
  nlohmann::json data = {{"job_id", outcome.jobId}};
  if (duplicate) data["duplicate"] = true;
  switch (outcome.kind) {
    case JobOutcome::Kind::printed:
      data["confirmed"] = outcome.confirmed;
      data["printed"] = true;
      return jsonAnswer(http::status::ok, {{"code", 1}, {"data", std::move(data)}, {"message", "OK"}});
    case JobOutcome::Kind::queued:
      data["printed"] = false;
      data["queued"] = true;
      return jsonAnswer(http::status::accepted, {{"code", 1}, {"data", std::move(data)}, {"message", "queued"}});
    case JobOutcome::Kind::failed: return errorAnswer(http::status::bad_request, outcome.error, std::move(data));
    case JobOutcome::Kind::notKept: return errorAnswer(http::status::service_unavailable, outcome.error);
  }
  return errorAnswer(http::status::internal_server_error, outcome.error);
}

PrintJobs::PrintJobs(std::shared_ptr<jobs::Status> status, std::shared_ptr<IdempotencyStore> keys,
                     std::shared_ptr<jobs::Queue> queue)
    : status_(std::move(status)), keys_(std::move(keys)), queue_(std::move(queue)) {}

Response PrintJobs::print(const PrintOrder& order) const {
  std::optional<KeyClaim> claim;
  if (order.key) {
    IdempotencyStore::Claim c = keys_->claim(*order.key, order.bodyHash);
    if (c.kind == IdempotencyStore::Claim::Mismatch) {
      return errorAnswer(http::status::bad_request, base::Code::invalid_request,
                         "Idempotency-Key reused for a different job");
    }
    if (c.kind == IdempotencyStore::Claim::Repeat) {
      status_->duplicate(c.outcome.jobId);
      return answerFor(c.outcome, true);
    }
    claim.emplace(*keys_, *order.key);
  }
  bool mayHavePrinted = false;
  const JobOutcome outcome = run(order, NewJobID(), mayHavePrinted);
  if (claim && keyStays(outcome, mayHavePrinted)) claim->keep(outcome);
  return answerFor(outcome, false);
}

JobOutcome PrintJobs::run(const PrintOrder& order, const std::string& jobId, bool& mayHavePrinted) const {
  const base::Result<printer::Destination> destination = printer::findPrinter(order.target);
  // The spoolers keep their documents themselves; network jobs are kept
  // here when the page asked.
  const bool mayKeep = queue_ && order.queueSeconds > 0 && order.target.kind == printer::Kind::network;
  jobs::JobInfo info{.id = jobId,
                     .received = jobs::SystemClock::now(),
                     .target = order.target,
                     .printerKey = destination.ok() ? destination->key : std::string(),
                     .bytes = order.data.size(),
                     .state = jobs::State::printing,
                     .attempts = 1,
                     .queueSeconds = mayKeep ? order.queueSeconds : 0};
  status_->received(info, order.logged);
  if (!destination.ok()) return fail(jobId, destination.error());

  jobs::KeptJob kept{.id = jobId,
                     .received = info.received,
                     .queueSeconds = order.queueSeconds,
                     .target = order.target,
                     .line = destination->key,
                     .idempotencyKey = order.key.value_or(std::string()),
                     .bodyHash = order.key ? order.bodyHash : std::string(),
                     .bytes = order.data.size()};
  // Behind the kept jobs of its printer, so tickets keep their order; the
  // line tries its first job at once.
  if (mayKeep && queue_->waitingIn(destination->key)) return keep(order, kept, 0, {});

  const printer::Delivery delivery = printer::Print(*destination, order.data);
  mayHavePrinted = delivery.mayHavePrinted;
  if (!delivery.err) {
    status_->finished(jobId, jobs::Outcome{.state = jobs::State::printed, .confirmed = delivery.confirmed});
    // The printer takes jobs again: its kept ones need not wait their pause.
    if (queue_) queue_->nudge(destination->key);
    return JobOutcome{.jobId = jobId, .kind = JobOutcome::Kind::printed, .confirmed = delivery.confirmed};
  }
  if (mayKeep && delivery.retryable) return keep(order, kept, 1, delivery.err);
  return fail(jobId, delivery.err);
}

JobOutcome PrintJobs::fail(const std::string& jobId, const base::Error& err) const {
  status_->finished(jobId, jobs::Outcome{.state = jobs::State::failed, .error = err});
  return JobOutcome{.jobId = jobId, .kind = JobOutcome::Kind::failed, .error = err};
}

// A job whose printer cannot take it now, kept for up to its queue_seconds
// once its file is durable; else nothing is kept and the key is free.
JobOutcome PrintJobs::keep(const PrintOrder& order, const jobs::KeptJob& job, int attempts,
                           const base::Error& lastError) const {
  if (const base::Error refused = queue_->keep(job, order.data, attempts, lastError)) {
    status_->finished(job.id,
                      jobs::Outcome{.state = jobs::State::failed, .error = lastError, .notKept = refused});
    return JobOutcome{.jobId = job.id, .kind = JobOutcome::Kind::notKept, .error = refused};
  }
  return JobOutcome{.jobId = job.id, .kind = JobOutcome::Kind::queued};
}

}  // namespace printagent::app
