// The agent log's [print] lines: one when a job is received, one for each
// thing that becomes of it. A job whose first line was left out (a LAN peer
// past its allowance) leaves out all the others too, so the log never
// shows a job's ending without its start.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "printagent/jobs/status.h"

namespace printagent::jobs {

class JobLog : public Status {
 public:
  void received(const JobInfo& job, bool logged) override;
  void restored(const JobInfo& job) override;
  void attempting(const std::string&) override {}
  void waiting(const KeptJob& job, int attempts, const base::Error& lastError) override;
  void finished(const std::string& id, const Outcome& outcome) override;
  void duplicate(const std::string&) override {}

 private:
  bool quiet(const std::string& id) const;  // under mu_

  mutable std::mutex mu_;
  std::set<std::string, std::less<>> quiet_;  // jobs in hand whose lines are left out
  // Kept jobs whose "queued" line was written (or came before this run),
  // with their queue_seconds for the expiry line.
  std::map<std::string, std::int64_t, std::less<>> kept_;
};

}  // namespace printagent::jobs
