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

namespace printagent::jobs {

class Registry {
 public:
  // A job the agent has just taken, printing or kept.
  void add(JobInfo job);
  // A job in hand gets another attempt, or failed one and waits again.
  void attempting(const std::string& id);
  void waiting(const std::string& id, int attempts, const std::string& lastError);
  // The job ends: printed, failed, expired or cancelled; it joins the
  // finished ones, of which the newest kFinishedRemembered are kept.
  void finish(const std::string& id, State state, const std::string& lastError, bool confirmed);
  void markDuplicate(const std::string& id);

  std::optional<JobInfo> find(const std::string& id) const;
  // In hand and finished, newest first.
  std::vector<JobInfo> list() const;

  struct PrinterSeen {
    printer::Target target;
    SystemClock::time_point last;
    State lastState = State::printing;
    std::string lastError;
    std::size_t waiting = 0;  // kept jobs not yet printed
  };
  // Printers with a job in the last kPrinterHistory, most recent first.
  std::vector<PrinterSeen> printers(SystemClock::time_point now) const;

 private:
  void seen(const JobInfo& job);

  mutable std::mutex mu_;
  std::map<std::string, JobInfo, std::less<>> inHand_;
  std::deque<JobInfo> finished_;  // newest first
  struct Printer {
    PrinterSeen seen;
    std::string lastJob;
  };
  std::map<std::string, Printer, std::less<>> printers_;  // by printerName()
};

// The name a printer goes by on the setup page: network printers by address
// and port, spooler printers by name, without regard to case.
std::string printerName(const printer::Target& target);

}  // namespace printagent::jobs
