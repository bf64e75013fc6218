// A print job as the jobs API and the setup page see it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "printagent/printer/target.h"

namespace printagent::jobs {

using SystemClock = std::chrono::system_clock;

enum class State { printing, printed, queued, failed, expired, cancelled };

// "printing", "printed", ...: the names the jobs API answers with.
const char* stateName(State state);

struct JobInfo {
  std::string id;
  SystemClock::time_point received;
  printer::Target target;
  // The printer's line (printer::Destination::key); empty when the job
  // ended before its printer was found.
  std::string printerKey;
  std::size_t bytes = 0;
  State state = State::printing;
  int attempts = 0;
  base::Error lastError;  // with its code
  bool confirmed = false;
  bool duplicate = false;  // a repeat of its request was answered from it
  bool kept = false;  // in the spool, waiting for the printer
  std::int64_t queueSeconds = 0;  // asked for by the page; 0: answered at once
};

// What a kept job needs to be printed again, also after a restart.
struct KeptJob {
  std::string id;
  SystemClock::time_point received;
  std::int64_t queueSeconds = 0;
  printer::Target target;
  std::string line;  // the printer's line (printer::Destination::key)
  std::string idempotencyKey;  // empty without one
  std::string bodyHash;
  std::uint64_t bytes = 0;

  SystemClock::time_point expires() const { return received + std::chrono::seconds(queueSeconds); }
};

}  // namespace printagent::jobs
