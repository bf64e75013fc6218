// The machine codes that answers carry beside their English text. Pages and
// the client library switch on these; the text is for people and stays as
// it is. A code is chosen where the fault is found and travels with its
// Error, so no caller has to guess it from the words.
#pragma once

#include <cstdint>

namespace printagent::base {

enum class Code : std::uint8_t {
  none,                   // no code chosen (a success, or an internal fault)
  invalid_json,           // the body is not the JSON the route reads
  invalid_data,           // data_base64 missing, empty or not base64
  invalid_request,        // a field or header the caller must mend
  not_a_printer_address,  // a page addressed this PC or a link-local address
  printer_unreachable,    // no answer: lookup failed, connect timed out, no route
  printer_refused,        // the printer's host refused or reset the connection
  printer_busy,           // the jobs before it for that printer took too long
  not_taken,              // the printer closed before taking the whole job
  spooler_error,          // the system spooler refused the printer or the job
  queue_full,             // no room to keep the job
  origin_not_allowed,     // the page's origin is not on -allow-origin
  agent_busy,             // the agent holds too many request bodies now
  job_not_found,          // no such job (or not the caller's)
  job_not_queued,         // the job is not waiting, so it cannot be cancelled
  request_too_large,      // a header or body past the agent's limits
  not_found,              // no such route
  method_not_allowed,     // the route does not take this method
  internal_error,         // the agent failed; a bug or the system
};

// The code's name as answers carry it in data.error: "invalid_json", ...
// ("" for none).
const char* codeName(Code code);

}  // namespace printagent::base
