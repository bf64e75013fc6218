/*
 * Turns the calls a job's status goes through into log lines. A job enters through received, or
 * through restored when an earlier run kept it; waiting may follow several times, and finished
 * ends it. Two collections under one mutex carry what later calls need: which jobs stay silent,
 * and which were kept and for how long. finished clears the job from both.
 */
#include "printagent/jobs/job_log.h"

#include "printagent/base/log.h"
#include "printagent/base/log_field.h"

namespace printagent::jobs {

// Takes no lock itself: waiting calls it while holding mu_, which cannot be locked twice by one
// thread.
bool JobLog::quiet(const std::string& id) const { return quiet_.find(id) != quiet_.end(); }

void JobLog::received(const JobInfo& job, bool logged) {
  {
    std::lock_guard lock(mu_);
    if (!logged) {
      quiet_.insert(job.id);
      return;
    }
  }
  const printer::Target& t = job.target;
  base::logf("[print] type=%s addr=%s name=%s bytes=%zu job=%s", base::logField(t.connType).c_str(),
             base::logField(t.address).c_str(), base::logField(t.name).c_str(), job.bytes, job.id.c_str());
}

void JobLog::restored(const JobInfo& job) {
  std::lock_guard lock(mu_);
  // With the entry in place, the emplace in waiting fails, so a restored job gets no "queued"
  // line.
  kept_[job.id] = job.queueSeconds;
}

// The job is recorded before the quiet check, so a quiet job gets an entry too, which finished
// removes.
void JobLog::waiting(const KeptJob& job, int, const base::Error&) {
  std::lock_guard lock(mu_);
  // Once, when it is first kept: its failed attempts are not lines of their own.
  if (!kept_.emplace(job.id, job.queueSeconds).second || quiet(job.id)) return;
  base::logf("[print] job=%s queued for up to %lld s", job.id.c_str(), static_cast<long long>(job.queueSeconds));
}

void JobLog::finished(const std::string& id, const Outcome& o) {
  std::int64_t queueSeconds = 0;
  {
    std::lock_guard lock(mu_);
    // Both entries are erased before the quiet return, or silent jobs would pile up in memory.
    const bool wasQuiet = quiet_.erase(id) > 0;
    if (const auto it = kept_.find(id); it != kept_.end()) {
      queueSeconds = it->second;
      kept_.erase(it);
    }
    if (wasQuiet) return;
  }
  const char* confirmed = o.confirmed ? "confirmed" : "unconfirmed";
  switch (o.state) {
    case State::printed:
      // With 3 attempts the line ends in "after 3 attempts"; with 0 that part is left out.
      if (o.attempts > 0) {
        base::logf("[print] job=%s printed %s after %d attempts", id.c_str(), confirmed, o.attempts);
      } else {
        base::logf("[print] job=%s printed %s", id.c_str(), confirmed);
      }
      return;
    case State::failed:
      // When notKept is set, its text is logged and o.error is not.
      if (o.notKept) {
        base::logf("[print] job=%s not kept: %s", id.c_str(), base::logField(o.notKept.text()).c_str());
      } else {
        base::logf("[print] job=%s failed: %s", id.c_str(), base::logField(o.error.text()).c_str());
      }
      return;
    case State::expired:
      // A job restored with 60 s that failed twice reads "expired after 60 s, 2 attempts"; one
      // that expires before any attempt has no error and shows "none".
      base::logf("[print] job=%s expired after %lld s, %d attempts, last error: %s", id.c_str(),
                 static_cast<long long>(queueSeconds), o.attempts,
                 base::logField(o.error ? o.error.text() : "none").c_str());
      return;
    case State::cancelled:
      base::logf("[print] job=%s cancelled", id.c_str());
      return;
    // Neither state is an ending, so no line is written.
    case State::printing:
    case State::queued:
      return;
  }
}

}  // namespace printagent::jobs
