// The events of a job's life, each reported once by whoever holds the job
// at that moment: the print pipeline while the request is answered, the
// queue while the job is kept. The registry and the log listen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "printagent/jobs/job.h"

namespace printagent::jobs {

// How a job ended.
struct Outcome {
  State state = State::failed;  // printed, failed, expired or cancelled
  base::Error error;  // failed: why; expired: the last attempt's error
  bool confirmed = false;  // printed: the printer or spooler confirmed it
  int attempts = 0;  // the queue's attempts; 0 for a job answered at once
  base::Error notKept;  // failed because it could not be kept: why not
};

class Status {
 public:
  virtual ~Status() = default;
  // A job the agent has just taken, before its first attempt. With
  // logged false its log lines are left out, all of them (a LAN peer past
  // its allowance of request lines).
  virtual void received(const JobInfo& job, bool logged) = 0;
  // A kept job taken up again from the spool at start.
  virtual void restored(const JobInfo& job) = 0;
  // A kept job's attempt starts.
  virtual void attempting(const std::string& id) = 0;
  // The job is kept, after `attempts` failed attempts (0: it waits behind
  // other kept jobs of its printer).
  virtual void waiting(const KeptJob& job, int attempts, const base::Error& lastError) = 0;
  virtual void finished(const std::string& id, const Outcome& outcome) = 0;
  // A repeat of its request (same Idempotency-Key) was answered from it.
  virtual void duplicate(const std::string& id) = 0;
};

// Passes each event to every listener, in order.
class StatusList : public Status {
 public:
  explicit StatusList(std::vector<std::shared_ptr<Status>> listeners) : listeners_(std::move(listeners)) {}
  void received(const JobInfo& job, bool logged) override;
  void restored(const JobInfo& job) override;
  void attempting(const std::string& id) override;
  void waiting(const KeptJob& job, int attempts, const base::Error& lastError) override;
  void finished(const std::string& id, const Outcome& outcome) override;
  void duplicate(const std::string& id) override;

 private:
  std::vector<std::shared_ptr<Status>> listeners_;
};

}  // namespace printagent::jobs
