#include "printagent/jobs/queue.h"

#include <algorithm>

#include "printagent/base/files.h"
#include "printagent/base/log.h"
#include "printagent/base/log_field.h"

namespace printagent::jobs {

namespace {

bool arrivedBefore(const KeptJob& a, const KeptJob& b) {
  return a.received != b.received ? a.received < b.received : a.id < b.id;
}

}  // namespace

Queue::Queue(std::string spoolDir, std::shared_ptr<Status> status, std::shared_ptr<const Registry> registry,
             Bounds bounds, PrintFunc print, QueueClock clock)
    : spool_(std::move(spoolDir)),
      status_(std::move(status)),
      registry_(std::move(registry)),
      bounds_(bounds),
      print_(print ? std::move(print) : [](const printer::Target& target, std::string_view data) {
        return printer::Print(target, data);
      }),
      clock_(std::move(clock)) {}

Queue::~Queue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& [key, line] : lines_) {
    if (line.worker.joinable()) line.worker.join();
  }
}

std::vector<KeptJob> Queue::load() {
  // An agent that never kept a job has no folder, and no line to log.
  if (!base::listFiles(spool_.dir()).ok()) return {};
  Spool::Loaded loaded = spool_.load();
  // Tagged [spool], not [print]: tools and tests read [print] as a job.
  for (const std::string& bad : loaded.bad) {
    base::logf("[spool] put aside %s", base::logField(bad).c_str());
  }
  base::logf("[spool] %s: %zu kept jobs", base::logField(spool_.dir()).c_str(), loaded.jobs.size());
  std::lock_guard lock(mu_);
  for (const KeptJob& job : loaded.jobs) {
    status_->restored(JobInfo{.id = job.id,
                              .received = job.received,
                              .target = job.target,
                              .printerKey = job.line,
                              .bytes = static_cast<std::size_t>(job.bytes),
                              .state = State::queued,
                              .kept = true,
                              .queueSeconds = job.queueSeconds});
    Line& line = lines_[job.line];
    line.jobs.push_back(Entry{job, 0, {}});
    ++jobs_;
    bytes_ += job.bytes;
  }
  const SteadyClock::time_point now = clock_.steady();
  for (auto& [key, line] : lines_) {
    line.nextAttempt = now;  // the printer may be back: tried at once
    if (!line.running && !line.jobs.empty()) startLine(key, line);
  }
  return std::move(loaded.jobs);
}

base::Error Queue::keep(const KeptJob& job, std::string_view data, int attempts, const base::Error& lastError) {
  {
    std::lock_guard lock(mu_);
    if (jobs_ + 1 > bounds_.jobs || bytes_ + data.size() > bounds_.bytes) {
      return base::Error("print queue full", base::Code::queue_full);
    }
    ++jobs_;  // reserved while the file is written, outside the lock
    bytes_ += data.size();
  }
  if (base::Error err = spool_.write(job, data)) {
    std::lock_guard lock(mu_);
    --jobs_;
    bytes_ -= data.size();
    return base::Error::wrap("cannot keep the job", err, base::Code::internal_error);
  }
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};  // the file is kept; the next start prints it
    status_->waiting(job, attempts, lastError);
    dropEndedLines();
    Line& line = lines_[job.line];
    // In arrival order, behind the job being printed.
    auto at = line.jobs.begin();
    if (line.inFlight && at != line.jobs.end()) ++at;
    at = std::upper_bound(at, line.jobs.end(), job,
                          [](const KeptJob& j, const Entry& e) { return arrivedBefore(j, e.job); });
    const bool first = line.jobs.empty() || at == line.jobs.begin();
    line.jobs.insert(at, Entry{job, attempts, lastError});
    const SteadyClock::time_point now = clock_.steady();
    if (attempts == 0) {
      line.nextAttempt = now;  // it came to a printer that had kept jobs: try the line now
    } else if (first) {
      line.nextAttempt = now + retryPause(attempts);
    }
    if (!line.running) startLine(job.line, line);
  }
  changed_.notify_all();
  return {};
}

bool Queue::empty() const {
  std::lock_guard lock(mu_);
  return jobs_ == 0;
}

bool Queue::waitingIn(const std::string& line) const {
  std::lock_guard lock(mu_);
  const auto it = lines_.find(line);
  return it != lines_.end() && !it->second.jobs.empty();
}

void Queue::nudge(const std::string& line) {
  {
    std::lock_guard lock(mu_);
    const auto it = lines_.find(line);
    if (it == lines_.end() || it->second.jobs.empty()) return;
    it->second.nextAttempt = clock_.steady();
  }
  changed_.notify_all();
}

void Queue::wake() {
  // Taken first, so a line between reading the clock and waiting is not
  // passed by: it either reads the new time or is waiting already.
  { std::lock_guard lock(mu_); }
  changed_.notify_all();
}

std::size_t Queue::runningLines() const {
  std::lock_guard lock(mu_);
  std::size_t running = 0;
  for (const auto& [key, line] : lines_) running += line.running ? 1 : 0;
  return running;
}

Queue::Cancel Queue::cancel(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    for (auto& [key, line] : lines_) {
      for (auto it = line.jobs.begin(); it != line.jobs.end(); ++it) {
        if (it->job.id != id) continue;
        if (line.inFlight && it == line.jobs.begin()) return Cancel::notQueued;
        const Entry entry = *it;
        line.jobs.erase(it);
        forget(entry);
        status_->finished(id, Outcome{.state = State::cancelled, .attempts = entry.attempts});
        changed_.notify_all();
        return Cancel::cancelled;
      }
    }
  }
  return registry_->find(id) ? Cancel::notQueued : Cancel::notFound;
}

void Queue::startLine(const std::string& key, Line& line) {
  if (line.worker.joinable()) line.worker.join();  // ended already: it left running false
  line.running = true;
  line.worker = std::thread([this, key] { run(key); });
}

// A line whose thread ended with no job left goes, so printers seen once
// with kept jobs do not pile up. Its thread has let go of the lock for good
// (it cleared running under it), so the join is at once.
void Queue::dropEndedLines() {
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (it->second.running || !it->second.jobs.empty()) {
      ++it;
      continue;
    }
    if (it->second.worker.joinable()) it->second.worker.join();
    it = lines_.erase(it);
  }
}

void Queue::forget(const Entry& entry) {
  spool_.remove(entry.job.id);
  --jobs_;
  bytes_ -= entry.job.bytes;
}

void Queue::dropExpired(Line& line, SystemClock::time_point now) {
  for (auto it = line.jobs.begin(); it != line.jobs.end();) {
    if ((line.inFlight && it == line.jobs.begin()) || now < it->job.expires()) {
      ++it;
      continue;
    }
    // The file goes before the state says so: whoever sees "expired" finds it gone.
    forget(*it);
    status_->finished(it->job.id, Outcome{.state = State::expired, .error = it->lastError, .attempts = it->attempts});
    it = line.jobs.erase(it);
  }
}

void Queue::run(std::string key) {
  std::unique_lock lock(mu_);
  Line& line = lines_.at(key);  // a map node: stays put while this thread runs
  while (!stopping_) {
    const SystemClock::time_point wallNow = clock_.wall();
    dropExpired(line, wallNow);
    if (line.jobs.empty()) break;
    const SteadyClock::time_point now = clock_.steady();
    if (now < line.nextAttempt) {
      // Until the next attempt, or the first expiry if that comes sooner.
      SteadyClock::duration wait = line.nextAttempt - now;
      for (const Entry& e : line.jobs) {
        wait = std::min(wait, std::chrono::duration_cast<SteadyClock::duration>(e.job.expires() - wallNow));
      }
      changed_.wait_for(lock, std::max(wait, SteadyClock::duration::zero()));
      continue;
    }
    // The first job's attempt, outside the lock.
    line.inFlight = true;
    const KeptJob job = line.jobs.front().job;
    status_->attempting(job.id);
    lock.unlock();
    const base::Result<std::string> data = spool_.read(job);
    printer::Delivery delivery =
        data.ok() ? print_(job.target, *data) : printer::Delivery::failed(data.error(), false);
    lock.lock();
    line.inFlight = false;
    Entry& entry = line.jobs.front();
    ++entry.attempts;
    if (!delivery.err) {
      forget(entry);
      status_->finished(job.id,
                        Outcome{.state = State::printed, .confirmed = delivery.confirmed, .attempts = entry.attempts});
      line.jobs.pop_front();
      line.nextAttempt = clock_.steady();  // the printer is back: the next job at once
      continue;
    }
    entry.lastError = delivery.err;
    if (!delivery.retryable) {
      if (data.ok()) {
        forget(entry);
      } else {
        // Its file is damaged: put aside for a look, not removed.
        (void)base::renameFile(spool_.pathOf(job.id), spool_.pathOf(job.id) + ".bad");
        --jobs_;
        bytes_ -= entry.job.bytes;
      }
      status_->finished(job.id, Outcome{.state = State::failed, .error = entry.lastError, .attempts = entry.attempts});
      line.jobs.pop_front();
      continue;
    }
    status_->waiting(job, entry.attempts, entry.lastError);
    line.nextAttempt = clock_.steady() + retryPause(entry.attempts);
  }
  line.running = false;
}

}  // namespace printagent::jobs
