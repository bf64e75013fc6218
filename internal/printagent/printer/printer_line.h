// One job at a time per printer, in the order the jobs came. Most network
// receipt printers take one connection at a time and reset or refuse the
// others, so two jobs at once would lose one; jobs for different printers
// still run side by side. A printer is named by its key (printer_identity.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "printagent/base/error.h"

namespace printagent::printer {

// How long a job may wait for the jobs before it. A kitchen burst of 20
// tickets must fit: a ticket takes well under a second on a printer that
// confirms, and at most a dial, a write and the hand-over wait otherwise
// (lan.cpp); 120 s holds 20 tickets to a printer that never confirms and
// still ends a line behind a dead printer within two minutes.
inline constexpr std::chrono::seconds kTurnTimeout{120};

// "printer busy: ..." for a job that waited kTurnTimeout in vain.
base::Error busyError();

class PrinterLines {
 public:
  using Clock = std::chrono::steady_clock;

  // The turn of one job; the next job's turn starts when it is destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : lines_(other.lines_), printer_(std::move(other.printer_)) { other.lines_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class PrinterLines;
    Turn(PrinterLines* lines, std::string printer) : lines_(lines), printer_(std::move(printer)) {}
    PrinterLines* lines_;
    std::string printer_;
  };

  // Waits until every job that came earlier for this printer is done, or
  // until the deadline (nullopt). A job that gives up leaves the line and
  // holds back no one.
  std::optional<Turn> waitTurn(const std::string& printer, Clock::time_point deadline);

  // Jobs in the printer's line, the one being printed included.
  std::size_t length(const std::string& printer) const;

 private:
  // One job in a line. Each has its own condition, so a job that ends
  // wakes only the next one, not everyone in line.
  struct Waiter {
    std::condition_variable turn;
  };
  struct Line {
    std::deque<Waiter*> waiters;  // front: the job being printed (null once it has its turn)
  };
  void release(const std::string& printer);

  mutable std::mutex mu_;
  std::map<std::string, Line, std::less<>> lines_;  // only printers with jobs
};

// The lines of this process, shared by every job and status request.
PrinterLines& printerLines();

}  // namespace printagent::printer
