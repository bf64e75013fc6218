// The jobs API: GET /jobs (all, or one by ?id=) and POST /jobs/cancel.
// A job's bytes are never returned: tickets hold customers' orders.
#include <chrono>
#include <optional>
#include <ctime>
#include <nlohmann/json.hpp>

#include "printagent/base/os_platform.h"
#include "printagent/base/strings.h"
#include "printagent/app/envelope.h"
#include "printagent/app/print_target.h"
#include "printagent/jobs/queue.h"
#include "printagent/jobs/registry.h"
#include "printagent/app/server.h"

namespace printagent::app {

namespace {

// Days from 1970-01-01 to a Gregorian date, counted in years that begin in March, so that a leap
// day falls at the end of its year. For 2025-03-01 the era is 5, the year in it 25 and the day of
// the year 0: 5 * 146097 + 25 * 365 + 6 - 719468 = 20148.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year before.
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are shifted first to round down; the
  // year within the era then stays 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0, and 153 is the length of five months from there. April gives
  // (153 * 1 + 2) / 5 = 31, the days of March before it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// RFC 3339 in local time with its offset: 2025-03-01T18:04:05+01:00.
std::string rfc3339Local(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  const std::tm local = base::localTime(t);
  // The local clock reading, counted as if it were UTC. Its distance from the real time is the
  // zone's offset at that moment, daylight saving included.
  const std::int64_t asUTC = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                           static_cast<unsigned>(local.tm_mday)) * 86400 +
                             local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // A local 18:04:05 at 17:04:05 UTC is 3600 s ahead, so 60 minutes and "+01:00".
  const std::int64_t offsetMinutes = (asUTC - static_cast<std::int64_t>(t)) / 60;
  // The sign is printed on its own, as the hours cannot carry it: -30 minutes has 0 hours and must
  // still read "-00:30".
  const std::int64_t abs = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return base::strformat("%04d-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld", local.tm_year + 1900, local.tm_mon + 1,
                         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offsetMinutes < 0 ? '-' : '+',
                         static_cast<long long>(abs / 60), static_cast<long long>(abs % 60));
}

namespace {

// The printer as a page addresses it again, with the name the page shows.
nlohmann::json printerJSON(const printer::Target& target) {
  // A spooler printer is addressed by its name, the others by address and port, so neither form
  // carries the other's fields.
  if (target.kind == printer::Kind::spooler) {
    return {{"conn_type", target.connType}, {"name", target.display()}, {"printer_name", target.name}};
  }
  return {{"address", target.address}, {"conn_type", target.connType}, {"name", target.display()}, {"port", target.port}};
}

// The one shape of a job in the list, in the answer for a single id and in the answer to a cancel.
nlohmann::json jobJSON(const jobs::JobInfo& job) {
  nlohmann::json out = {
      {"job_id", job.id},
      {"received", rfc3339Local(job.received)},
      {"printer", printerJSON(job.target)},
      {"bytes", job.bytes},
      {"state", jobs::stateName(job.state)},
      {"attempts", job.attempts},
      {"last_error", job.lastError.text()},
      {"last_error_code", base::codeName(job.lastError.code())},
      {"confirmed", job.confirmed},
      {"duplicate", job.duplicate},
  };
  // Both fields are left out for a job without queue time, so a page must not count on them. A job
  // received at 18:04:05 with 600 s expires at 18:14:05.
  if (job.queueSeconds > 0) {
    out["queue_seconds"] = job.queueSeconds;
    out["expires"] = rfc3339Local(job.received + std::chrono::seconds(job.queueSeconds));
  }
  return out;
}

// The value of one query parameter, %-escapes and '+' decoded; nullopt
// when the query has no such parameter.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  for (const std::string& pair : base::split(target.substr(q + 1), '&')) {
    const std::size_t eq = pair.find('=');
    // With no '=', eq is npos and the whole pair is the name, so "?id" matches and gives an empty
    // value, not nullopt. The name is compared undecoded, and the first match wins.
    if (std::string_view(pair).substr(0, eq) != name) continue;
    std::string out;
    const std::string raw = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && base::hexDigitValue(raw[i + 1]) >= 0 &&
                 base::hexDigitValue(raw[i + 2]) >= 0) {
        // "%41" becomes 4 * 16 + 1 = 65, "A". A '%' without two hex digits after it, as in "%4",
        // stays as it is.
        out += static_cast<char>(base::hexDigitValue(raw[i + 1]) * 16 + base::hexDigitValue(raw[i + 2]));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

Response jobNotFound() { return errorAnswer(http::status::not_found, base::Code::job_not_found, "job not found"); }

// The job_id of a cancel body, its key compared as /print compares keys;
// "invalid json" with the detail /print would give for the same body.
base::Result<std::string> cancelledJobID(std::string& body) {
  // Without exceptions, a body that does not parse comes back as a discarded value, tested next.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    // Decoded only for its error. A body the print decoder accepts still has no job_id to read
    // here, so it gets an error of its own.
    const base::Result<printRequest> asPrint = decodeRouteBody(body);
    return asPrint.ok() ? base::Error("invalid json", base::Code::invalid_json).withDetail("expected an object")
                        : asPrint.error();
  }
  std::optional<std::string> id;
  for (const auto& [key, value] : json.items()) {
    if (foldKey(key) != "JOB_ID") continue;
    // A bad value clears an id found earlier, so the last matching key decides. The keys come
    // sorted, capitals first: {"JOB_ID":"a","job_id":""} ends as "job_id required".
    if (!value.is_string() || value.get<std::string>().empty()) id.reset();
    else id = value.get<std::string>();
  }
  if (!id) return base::Error("job_id required", base::Code::invalid_request);
  return *id;
}

}  // namespace

Response Server::handleJobs(Request& r) const {
  if (r.method_string() != "GET") return methodNotAllowed();
  const std::string_view target(r.target().data(), r.target().size());
  if (const std::optional<std::string> id = queryValue(target, "id")) {
    // An empty id is answered as not found, without a lookup, and does not fall back to the full
    // list.
    const auto job = id->empty() ? std::nullopt : jobRegistry->find(*id);
    if (!job) return jobNotFound();
    return okAnswer(jobJSON(*job));
  }
  nlohmann::json list = nlohmann::json::array();
  for (const jobs::JobInfo& job : jobRegistry->list()) list.push_back(jobJSON(job));
  nlohmann::json printers = nlohmann::json::array();
  for (const jobs::Registry::PrinterSeen& p : jobRegistry->printers(std::chrono::system_clock::now())) {
    printers.push_back({{"key", p.key},
                        {"printer", printerJSON(p.target)},
                        {"last_used", rfc3339Local(p.last)},
                        {"last_state", jobs::stateName(p.lastState)},
                        {"last_error", p.lastError.text()},
                        {"last_error_code", base::codeName(p.lastError.code())},
                        {"waiting", p.waiting}});
  }
  return okAnswer({{"jobs", std::move(list)}, {"printers", std::move(printers)}});
}

Response Server::handleJobsCancel(Request& r) const {
  if (r.method_string() != "POST") return methodNotAllowed();
  const base::Result<std::string> jobId = cancelledJobID(r.body());
  if (!jobId.ok()) return errorAnswer(http::status::bad_request, jobId.error());
  // With no queue nothing can be cancelled; the registry then only tells a known job (409) from an
  // unknown one (404).
  const jobs::Queue::Cancel result = jobQueue ? jobQueue->cancel(*jobId)
                                     : (jobRegistry->find(*jobId) ? jobs::Queue::Cancel::notQueued
                                                                  : jobs::Queue::Cancel::notFound);
  if (result == jobs::Queue::Cancel::notFound) return jobNotFound();
  if (result == jobs::Queue::Cancel::notQueued) {
    return errorAnswer(http::status::conflict, base::Code::job_not_queued, "job is not queued");
  }
  // Read again after the cancel, so the answer shows the state the job has now. If the registry no
  // longer has it, the answer is still 200, with an empty object.
  const auto job = jobRegistry->find(*jobId);
  return okAnswer(job ? jobJSON(*job) : nlohmann::json::object());
}

}  // namespace printagent::app
