/*
 * Hands each job event to the listeners one after another, within the caller's own call. A
 * listener that throws keeps those after it from hearing of that event, an empty list drops it,
 * and the pointers must not be null.
 */
#include "printagent/jobs/status.h"

namespace printagent::jobs {

void StatusList::received(const JobInfo& job, bool logged) {
  for (const auto& l : listeners_) l->received(job, logged);
}

void StatusList::restored(const JobInfo& job) {
  for (const auto& l : listeners_) l->restored(job);
}

void StatusList::attempting(const std::string& id) {
  for (const auto& l : listeners_) l->attempting(id);
}

void StatusList::waiting(const KeptJob& job, int attempts, const base::Error& lastError) {
  for (const auto& l : listeners_) l->waiting(job, attempts, lastError);
}

void StatusList::finished(const std::string& id, const Outcome& outcome) {
  for (const auto& l : listeners_) l->finished(id, outcome);
}

void StatusList::duplicate(const std::string& id) {
  for (const auto& l : listeners_) l->duplicate(id);
}

}  // namespace printagent::jobs
