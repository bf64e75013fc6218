/*
 * Follows each job from arrival to outcome in memory, with one mutex over all of it. A job enters
 * the in-hand map, is changed there by id as attempts start and fail, and moves to a bounded list
 * when it ends. Arrivals, attempts, waits and ends also pass through seen(), which keeps one
 * record per printer. An attempt, wait or end reported for an id not in hand changes nothing, so
 * the arrival must come first. Readers get copies, which stay valid after the lock is released.
 */
#include "printagent/jobs/registry.h"

#include <algorithm>

#include "printagent/base/strings.h"
#include "printagent/jobs/limits.h"

namespace printagent::jobs {

const char* stateName(State state) {
  switch (state) {
    case State::printing: return "printing";
    case State::printed: return "printed";
    case State::queued: return "queued";
    case State::failed: return "failed";
    case State::expired: return "expired";
    case State::cancelled: return "cancelled";
  }
  // A value outside the enumerators, as from a cast, reads as failed.
  return "failed";
}

std::string printerKey(const JobInfo& job) {
  if (!job.printerKey.empty()) return job.printerKey;
  return "unfound " + base::toLower(job.target.display());
}

void Registry::received(const JobInfo& job, bool) { add(job); }

void Registry::restored(const JobInfo& job) { add(job); }

void Registry::add(JobInfo job) {
  std::lock_guard lock(mu_);
  seen(job);
  // The id is copied first, as the next call moves job away. A second arrival under the same id
  // replaces the entry.
  std::string id = job.id;
  inHand_.insert_or_assign(std::move(id), std::move(job));
}

void Registry::attempting(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto it = inHand_.find(id);
  if (it == inHand_.end()) return;
  it->second.state = State::printing;
  seen(it->second);
}

void Registry::waiting(const KeptJob& kept, int attempts, const base::Error& lastError) {
  std::lock_guard lock(mu_);
  const auto it = inHand_.find(kept.id);
  if (it == inHand_.end()) return;
  it->second.state = State::queued;
  // Stays set when attempting() later marks the job printing, so printers() still counts it as
  // waiting during a retry.
  it->second.kept = true;
  it->second.attempts = attempts;
  it->second.lastError = lastError;
  seen(it->second);
}

void Registry::finished(const std::string& id, const Outcome& outcome) {
  std::lock_guard lock(mu_);
  const auto it = inHand_.find(id);
  if (it == inHand_.end()) return;
  JobInfo job = std::move(it->second);
  inHand_.erase(it);
  job.state = outcome.state;
  const base::Error& lastError = outcome.error ? outcome.error : outcome.notKept;
  // With neither error set, the one from the last failed attempt stays: an expired job still tells
  // why it never printed. Likewise an outcome with 0 attempts leaves the earlier count.
  if (lastError) job.lastError = lastError;
  job.confirmed = outcome.confirmed;
  if (outcome.attempts > 0) job.attempts = outcome.attempts;
  seen(job);
  finished_.push_front(std::move(job));
  if (finished_.size() > kFinishedRemembered) finished_.pop_back();
}

void Registry::duplicate(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto it = inHand_.find(id);
  if (it != inHand_.end()) {
    it->second.duplicate = true;
    return;
  }
  for (JobInfo& job : finished_) {
    if (job.id == id) job.duplicate = true;
  }
}

std::optional<JobInfo> Registry::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = inHand_.find(id);
  if (it != inHand_.end()) return it->second;
  for (const JobInfo& job : finished_) {
    if (job.id == id) return job;
  }
  return std::nullopt;
}

std::vector<JobInfo> Registry::list() const {
  std::vector<JobInfo> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(inHand_.size() + finished_.size());
    for (const auto& [id, job] : inHand_) out.push_back(job);
    out.insert(out.end(), finished_.begin(), finished_.end());
  }
  // Ids sort as their arrival does, and break ties of the same millisecond.
  std::stable_sort(out.begin(), out.end(), [](const JobInfo& a, const JobInfo& b) {
    return a.received != b.received ? a.received > b.received : a.id > b.id;
  });
  return out;
}

std::vector<Registry::PrinterSeen> Registry::printers(SystemClock::time_point now) const {
  std::vector<PrinterSeen> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, printer] : printers_) {
    // Left out of the answer only; the record stays until seen() needs its place.
    if (now - printer.seen.last > kPrinterHistory) continue;
    PrinterSeen seen = printer.seen;
    for (const auto& [id, job] : inHand_) {
      if (job.kept && printerKey(job) == name) ++seen.waiting;
    }
    out.push_back(std::move(seen));
  }
  std::sort(out.begin(), out.end(), [](const PrinterSeen& a, const PrinterSeen& b) { return a.last > b.last; });
  return out;
}

// The printer's last outcome is that of its newest job.
void Registry::seen(const JobInfo& job) {
  const std::string name = printerKey(job);
  auto it = printers_.find(name);
  if (it == printers_.end()) {
    if (printers_.size() >= kPrintersRemembered) {
      // The printer used longest ago makes room.
      auto oldest = std::min_element(printers_.begin(), printers_.end(), [](const auto& a, const auto& b) {
        return a.second.seen.last < b.second.seen.last;
      });
      printers_.erase(oldest);
    }
    it = printers_.emplace(name, Printer{}).first;
  } else if (job.received < it->second.seen.last && job.id != it->second.lastJob) {
    return;  // an older job's news
  }
  // If job B came at 10:05 and a retry of A from 10:00 reports, A was turned away above and B's
  // state stands. B's own later reports pass, since 10:05 is not before 10:05.
  Printer& p = it->second;
  p.seen.key = name;
  p.seen.target = job.target;
  p.seen.last = std::max(p.seen.last, job.received);
  p.seen.lastState = job.state;
  p.seen.lastError = job.lastError;
  p.lastJob = job.id;
}

}  // namespace printagent::jobs
