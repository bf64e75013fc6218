/*
 * Turns a code into its fixed name for answers, spelled like the enumerator itself; renaming a
 * string here changes what clients switch on.
 */
#include "printagent/base/error_code.h"

namespace printagent::base {

const char* codeName(Code code) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new code that has no name yet.
  switch (code) {
    case Code::none: return "";
    case Code::invalid_json: return "invalid_json";
    case Code::invalid_data: return "invalid_data";
    case Code::invalid_request: return "invalid_request";
    case Code::not_a_printer_address: return "not_a_printer_address";
    case Code::printer_unreachable: return "printer_unreachable";
    case Code::printer_refused: return "printer_refused";
    case Code::printer_busy: return "printer_busy";
    case Code::not_taken: return "not_taken";
    case Code::spooler_error: return "spooler_error";
    case Code::queue_full: return "queue_full";
    case Code::origin_not_allowed: return "origin_not_allowed";
    case Code::agent_busy: return "agent_busy";
    case Code::job_not_found: return "job_not_found";
    case Code::job_not_queued: return "job_not_queued";
    case Code::request_too_large: return "request_too_large";
    case Code::not_found: return "not_found";
    case Code::method_not_allowed: return "method_not_allowed";
    case Code::internal_error: return "internal_error";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "";
}

}  // namespace printagent::base
