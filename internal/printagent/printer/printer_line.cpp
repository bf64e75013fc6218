#include "printagent/printer/printer_line.h"

#include <algorithm>

namespace printagent::printer {

base::Error busyError() {
  return base::errorf("printer busy: the jobs before this one took longer than %lld s",
                      static_cast<long long>(kTurnTimeout.count()));
}

PrinterLines::Turn::~Turn() {
  if (lines_ != nullptr) lines_->release(printer_);
}

std::optional<PrinterLines::Turn> PrinterLines::waitTurn(const std::string& printer, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  Line& line = lines_[printer];  // a node of the map: stays put while the line has jobs
  const std::uint64_t ticket = line.nextTicket++;
  line.tickets.push_back(ticket);
  const bool mine = line.moved.wait_until(lock, deadline, [&] { return line.tickets.front() == ticket; });
  if (mine) return Turn(this, printer);
  line.tickets.erase(std::find(line.tickets.begin(), line.tickets.end(), ticket));
  return std::nullopt;  // never empty here: an earlier job still holds the turn
}

void PrinterLines::release(const std::string& printer) {
  std::lock_guard lock(mu_);
  const auto it = lines_.find(printer);
  it->second.tickets.pop_front();
  if (it->second.tickets.empty()) {
    lines_.erase(it);
    return;
  }
  it->second.moved.notify_all();
}

std::size_t PrinterLines::length(const std::string& printer) const {
  std::lock_guard lock(mu_);
  const auto it = lines_.find(printer);
  return it == lines_.end() ? 0 : it->second.tickets.size();
}

PrinterLines& printerLines() {
  // Never destroyed: a job may still hold its turn while the process exits.
  static PrinterLines* const lines = new PrinterLines;
  return *lines;
}

}  // namespace printagent::printer
