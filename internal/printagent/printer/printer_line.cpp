#include "printagent/printer/printer_line.h"

#include <algorithm>

namespace printagent::printer {

base::Error busyError() {
  return base::errorf(base::Code::printer_busy, "printer busy: the jobs before this one took longer than %lld s",
                      static_cast<long long>(kTurnTimeout.count()));
}

PrinterLines::Turn::~Turn() {
  if (lines_ != nullptr) lines_->release(printer_);
}

std::optional<PrinterLines::Turn> PrinterLines::waitTurn(const std::string& printer, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  Line& line = lines_[printer];  // a node of the map: stays put while the line has jobs
  Waiter me;
  line.waiters.push_back(&me);
  const bool mine = me.turn.wait_until(lock, deadline, [&] { return line.waiters.front() == &me; });
  if (mine) {
    line.waiters.front() = nullptr;  // the turn is held; `me` ends with this call
    return Turn(this, printer);
  }
  line.waiters.erase(std::find(line.waiters.begin(), line.waiters.end(), &me));
  return std::nullopt;  // never empty here: an earlier job still holds the turn
}

void PrinterLines::release(const std::string& printer) {
  std::lock_guard lock(mu_);
  const auto it = lines_.find(printer);
  it->second.waiters.pop_front();
  if (it->second.waiters.empty()) {
    lines_.erase(it);
    return;
  }
  it->second.waiters.front()->turn.notify_one();
}

std::size_t PrinterLines::length(const std::string& printer) const {
  std::lock_guard lock(mu_);
  const auto it = lines_.find(printer);
  return it == lines_.end() ? 0 : it->second.waiters.size();
}

PrinterLines& printerLines() {
  // Never destroyed: a job may still hold its turn while the process exits.
  static PrinterLines* const lines = new PrinterLines;
  return *lines;
}

}  // namespace printagent::printer
