// What the agent knows of its jobs: those in hand (printing or kept) and the
// last finished ones, and the printers it printed to lately. Memory only.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "printagent/jobs/job.h"
#include "printagent/jobs/status.h"

namespace printagent::jobs {

class Registry : public Status {
 public:
  // A job the agent has just taken, printing or kept.
  void received(const JobInfo& job, bool logged) override;
  void restored(const JobInfo& job) override;
  // A job in hand gets another attempt, or failed one and waits again.
  void attempting(const std::string& id) override;
  void waiting(const KeptJob& job, int attempts, const base::Error& lastError) override;
  // The job ends: printed, failed, expired or cancelled; it joins the
  // finished ones, of which the newest kFinishedRemembered are kept.
  void finished(const std::string& id, const Outcome& outcome) override;
  void duplicate(const std::string& id) override;

  std::optional<JobInfo> find(const std::string& id) const;
  // In hand and finished, newest first.
  std::vector<JobInfo> list() const;

  struct PrinterSeen {
    std::string key;  // printerKey(): one printer, however its jobs spelled it
    printer::Target target;  // as its newest job addressed it
    SystemClock::time_point last;
    State lastState = State::printing;
    base::Error lastError;
    std::size_t waiting = 0;  // kept jobs not yet printed
  };
  // Printers with a job in the last kPrinterHistory, most recent first.
  std::vector<PrinterSeen> printers(SystemClock::time_point now) const;

 private:
  void add(JobInfo job);
  void seen(const JobInfo& job);

  mutable std::mutex mu_;
  std::map<std::string, JobInfo, std::less<>> inHand_;
  std::deque<JobInfo> finished_;  // newest first
  struct Printer {
    PrinterSeen seen;
    std::string lastJob;
  };
  std::map<std::string, Printer, std::less<>> printers_;  // by printerKey()
};

// The printer a job went to, as the registry groups jobs: its line when it
// was found, else the target as the page addressed it, without regard to case.
std::string printerKey(const JobInfo& job);

}  // namespace printagent::jobs
