// The print API: /printers, /print and /print/test, and the dispatcher
// behind the two print routes.
#include <chrono>
#include <exception>
#include <optional>

#include "printagent/base/log.h"
#include "printagent/base/log_field.h"
#include "printagent/base/strings.h"
#include "printagent/base64.h"
#include "printagent/envelope.h"
#include "printagent/escpos/test_receipt.h"
#include "printagent/idempotency.h"
#include "printagent/job_id.h"
#include "printagent/jobs/limits.h"
#include "printagent/print_request.h"
#include "printagent/print_target.h"
#include "printagent/printer/printer.h"
#include "printagent/printer/target_check.h"
#include "printagent/server.h"

namespace printagent {

namespace {

// Names from the system's spooler; a fault inside the enumeration (a library
// that throws) is caught here so the server keeps serving.
void listPrinters(Response& w) {
  base::logRequestf("[printers] listing system printers");
  auto names = printer::ListSystemPrinters();
  if (!names.ok()) {
    base::logRequestf("[printers] error: %s", names.error().c_str());
    writeErr(w, http::status::internal_server_error, names.error().text());
    return;
  }
  base::logRequestf("[printers] found %zu", names->size());
  // An empty list is still an array, never null.
  writeOK(w, {{"printers", nlohmann::json::array_t(names->begin(), names->end())}});
}

// The request's Idempotency-Key: nullopt without the header, an empty text
// for one that is not a valid key.
std::optional<std::string> idempotencyKey(const Request& r) {
  const auto header = r.find("Idempotency-Key");
  if (header == r.end()) return std::nullopt;
  const std::string_view key(header->value().data(), header->value().size());
  return validIdempotencyKey(key) ? std::string(key) : std::string();
}

// A job's answer: success with its id and whether the printer confirmed it,
// or the failure's text with the id (so a page can name the job it asks
// about); "printed" is never in a failure.
StoredAnswer answerFor(const std::string& jobId, const printer::Delivery& delivery) {
  if (delivery.err) {
    return {http::status::bad_request,
            {{"code", 0}, {"data", {{"job_id", jobId}}}, {"message", delivery.err.text()}}};
  }
  return {http::status::ok,
          {{"code", 1},
           {"data", {{"confirmed", delivery.confirmed}, {"job_id", jobId}, {"printed", true}}},
           {"message", "OK"}}};
}

// A job whose printer cannot take it now, kept for up to its queue_seconds:
// 202 once its file is durable, else 503 with why nothing was kept.
StoredAnswer keepJob(jobs::Queue& queue, jobs::Registry& registry, const jobs::KeptJob& job, std::string_view data,
                     int attempts, const std::string& lastError) {
  if (const std::optional<std::string> refused = queue.keep(job, data, attempts, lastError)) {
    base::logf("[print] job=%s not kept: %s", job.id.c_str(), base::logField(*refused).c_str());
    registry.finish(job.id, jobs::State::failed, lastError.empty() ? *refused : lastError, false);
    return {http::status::service_unavailable, {{"code", 0}, {"message", *refused}}};
  }
  base::logf("[print] job=%s queued for up to %lld s", job.id.c_str(), static_cast<long long>(job.queueSeconds));
  return queuedAnswer(job.id);
}

// queue_seconds is 0 (none) or within what the agent keeps a job for.
bool validQueueSeconds(const printRequest& req) { return req.QueueSeconds >= 0 && req.QueueSeconds <= jobs::kMaxQueueSeconds; }

constexpr std::string_view kInvalidQueueSeconds = "invalid queue_seconds: 1 to 86400, or 0 for none";

void writeAnswer(Response& w, const StoredAnswer& answer) {
  w.set(http::field::content_type, "application/json");
  w.result(answer.status);
  w.body() = encodeJSON(answer.envelope);
}

// Holds a key while its job prints; frees it when the job ends without an
// answer to keep (also if the job is abandoned by an exception).
class KeyClaim {
 public:
  KeyClaim(IdempotencyStore& store, std::string key) : store_(store), key_(std::move(key)) {}
  ~KeyClaim() {
    if (!done_) store_.release(key_);
  }
  KeyClaim(const KeyClaim&) = delete;
  KeyClaim& operator=(const KeyClaim&) = delete;
  void keep(const StoredAnswer& answer) {
    store_.finish(key_, answer);
    done_ = true;
  }

 private:
  IdempotencyStore& store_;
  std::string key_;
  bool done_ = false;
};

}  // namespace

void Server::handlePrinters(Response& w, Request& r) const {
  if (r.method_string() != "GET") return writeMethodNotAllowed(w);
  std::string fault;
  try {
    listPrinters(w);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  base::logf("[printers] panic: %s", fault.c_str());
  writeErr(w, http::status::internal_server_error, base::strformat("list printers failed: %s", fault.c_str()));
}

namespace {

// The job's bytes, decoded over their own base64 in the body (the one copy
// of them), or why there are none, for data.detail.
base::Result<std::string_view> decodeJob(std::string& body, const printRequest& req) {
  if (!req.DataBase64Given) return base::Error("data_base64: missing");
  const std::string_view text = req.DataBase64;
  if (text.empty()) return base::Error("data_base64: empty");
  char* job = body.data() + (text.data() - body.data());
  std::string fault;
  const auto size = decodeBase64To(text, job, &fault);
  if (!size) return base::Error("data_base64: " + fault);
  if (*size == 0) return base::Error("data_base64: only line breaks");
  return std::string_view(job, *size);
}

// "invalid json" with what the decoder found wrong.
void writeInvalidJSON(Response& w, const base::Error& err) {
  writeErr(w, http::status::bad_request, "invalid json", err.cause() ? err.cause()->text() : err.text());
}

}  // namespace

void Server::handlePrint(Response& w, Request& r) const {
  if (r.method_string() != "POST") return writeMethodNotAllowed(w);
  const std::optional<std::string> key = idempotencyKey(r);
  if (key && key->empty()) return writeErr(w, http::status::bad_request, "invalid Idempotency-Key");
  std::string& body = r.body();
  // Hashed before decoding, which works in place over the body.
  const std::string bodyHash = key ? jobBodyHash("/print", body) : std::string();
  const auto req = decodePrintRequest(body);
  if (!req.ok()) return writeInvalidJSON(w, req.error());
  if (!validQueueSeconds(*req)) return writeErr(w, http::status::bad_request, kInvalidQueueSeconds);
  const auto job = decodeJob(body, *req);
  if (!job.ok()) return writeErr(w, http::status::bad_request, "data_base64 required", job.error().text());
  printJob(w, key, bodyHash, *req, *job, fromPage(r));
}

void Server::handleTestPrint(Response& w, Request& r) const {
  if (r.method_string() != "POST") return writeMethodNotAllowed(w);
  const std::optional<std::string> key = idempotencyKey(r);
  if (key && key->empty()) return writeErr(w, http::status::bad_request, "invalid Idempotency-Key");
  const std::string bodyHash = key ? jobBodyHash("/print/test", r.body()) : std::string();
  const auto req = decodePrintRequest(r.body());
  if (!req.ok()) return writeInvalidJSON(w, req.error());
  if (!validQueueSeconds(*req)) return writeErr(w, http::status::bad_request, kInvalidQueueSeconds);
  // The receipt describes the target exactly as the request gave it.
  escpos::TestReceiptInfo info;
  info.ShopName = std::string(base::trimSpace(req->ShopName));
  if (info.ShopName.empty()) info.ShopName = "Marvek";
  info.ConnType = req->ConnType;
  // Values longer than any printer's are refused when printing; the
  // receipt would only copy megabytes for nothing.
  info.Address = printer::boundedAddress(req->Address);
  info.Port = req->Port;
  info.PrinterName = printer::boundedPrinterName(req->PrinterName);
  info.PaperWidth = req->PaperWidth == 58 ? 58 : 80;
  info.Version = cfg.Version;
  info.Platform = cfg.Platform;
  info.Time = std::chrono::system_clock::now();

  printJob(w, key, bodyHash, *req, escpos::BuildTestReceipt(info), fromPage(r));
}

// One job under its Idempotency-Key, when the request has one: printed once,
// its answer given again to repeats of the same body.
void Server::printJob(Response& w, const std::optional<std::string>& key, const std::string& bodyHash,
                      const printRequest& req, std::string_view data, bool page) const {
  std::optional<KeyClaim> claim;
  if (key) {
    IdempotencyStore::Claim c = idempotency->claim(*key, bodyHash);
    if (c.kind == IdempotencyStore::Claim::Mismatch) {
      return writeErr(w, http::status::bad_request, "Idempotency-Key reused for a different job");
    }
    if (c.kind == IdempotencyStore::Claim::Repeat) {
      const auto id = c.answer.envelope["data"].find("job_id");
      if (id != c.answer.envelope["data"].end() && id->is_string()) jobRegistry->markDuplicate(id->get<std::string>());
      return writeAnswer(w, c.answer);
    }
    claim.emplace(*idempotency, *key);
  }
  const std::string jobId = NewJobID();
  const printer::Target target = targetOf(req, page);
  // The spoolers keep "usb" documents themselves; network jobs are kept here
  // when the page asked.
  const bool mayKeep = jobQueue && req.QueueSeconds > 0 && printer::isNetworkType(target.ConnType);
  jobs::KeptJob kept{.id = jobId,
                     .received = jobs::SystemClock::now(),
                     .queueSeconds = req.QueueSeconds,
                     .target = target,
                     .idempotencyKey = key.value_or(std::string()),
                     .bodyHash = key ? bodyHash : std::string(),
                     .bytes = data.size()};
  jobRegistry->add({.id = jobId,
                    .received = kept.received,
                    .target = target,
                    .bytes = data.size(),
                    .state = jobs::State::printing,
                    .attempts = 1,
                    .queueSeconds = mayKeep ? req.QueueSeconds : 0});

  StoredAnswer answer;
  const auto keepIt = [&](int attempts, const std::string& lastError) {
    answer = keepJob(*jobQueue, *jobRegistry, kept, data, attempts, lastError);
    // Nothing kept: the key is free for the page's retry.
    if (claim && answer.status == http::status::accepted) claim->keep(answer);
    writeAnswer(w, answer);
  };
  if (mayKeep && !jobQueue->empty()) {
    // Behind the kept jobs of its printer, so tickets keep their order; the
    // line tries its first job at once.
    const base::Result<std::string> line = printer::PrinterKey(target);
    if (line.ok() && jobQueue->waitingIn(*line)) {
      logJob(req, data, jobId);
      kept.line = *line;
      return keepIt(0, std::string());
    }
  }
  const printer::Delivery delivery = dispatchPrint(target, req, data, jobId);
  if (!delivery.err) {
    jobRegistry->finish(jobId, jobs::State::printed, std::string(), delivery.confirmed);
    // The printer takes jobs again: its kept ones need not wait their pause.
    if (jobQueue && !delivery.printerKey.empty()) jobQueue->nudge(delivery.printerKey);
  } else if (mayKeep && delivery.retryable && !delivery.printerKey.empty()) {
    kept.line = delivery.printerKey;
    return keepIt(1, delivery.err.text());
  } else {
    jobRegistry->finish(jobId, jobs::State::failed, delivery.err.text(), false);
  }
  answer = answerFor(jobId, delivery);
  // A job that failed before any byte left the agent may be sent again.
  if (claim && (!delivery.err || delivery.mayHavePrinted)) claim->keep(answer);
  writeAnswer(w, answer);
}

void Server::logJob(const printRequest& req, std::string_view data, const std::string& jobId) const {
  const printer::Target target = targetOf(req, false);
  // The log names the whole values; the target holds them only up to what a
  // printer can have, so a hostile body is not copied again.
  base::logRequestf("[print] type=%s addr=%s name=%s bytes=%zu job=%s", base::logField(target.ConnType).c_str(),
             base::logField(base::trimSpace(req.Address)).c_str(), base::logField(base::trimSpace(req.PrinterName)).c_str(),
             data.size(), jobId.c_str());
}

printer::Delivery Server::dispatchPrint(const printer::Target& target, const printRequest& req, std::string_view data,
                                        const std::string& jobId) const {
  logJob(req, data, jobId);
  printer::Delivery delivery = printer::Print(target, data);
  if (delivery.err) {
    base::logRequestf("[print] job=%s failed: %s", jobId.c_str(), base::logField(delivery.err.text()).c_str());
  } else {
    base::logRequestf("[print] job=%s printed %s", jobId.c_str(), delivery.confirmed ? "confirmed" : "unconfirmed");
  }
  return delivery;
}

}  // namespace printagent
