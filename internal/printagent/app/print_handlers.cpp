// The print API: /printers, /print and /print/test. Each print route decodes
// its request into one PrintOrder and hands it to the job pipeline.
#include <chrono>
#include <exception>
#include <optional>

#include "printagent/base/log.h"
#include "printagent/base/strings.h"
#include "printagent/app/base64.h"
#include "printagent/app/envelope.h"
#include "printagent/escpos/test_receipt.h"
#include "printagent/app/idempotency.h"
#include "printagent/jobs/limits.h"
#include "printagent/app/print_jobs.h"
#include "printagent/app/print_request.h"
#include "printagent/app/print_target.h"
#include "printagent/printer/printer.h"
#include "printagent/app/server.h"

namespace printagent::app {

namespace {

// Names from the system's spooler.
Response listPrinters() {
  base::logRequestf("[printers] listing system printers");
  auto names = printer::ListSystemPrinters();
  if (!names.ok()) {
    base::logRequestf("[printers] error: %s", names.error().c_str());
    return errorAnswer(http::status::internal_server_error, names.error().withCode(base::Code::spooler_error));
  }
  base::logRequestf("[printers] found %zu", names->size());
  // An empty list is still an array, never null.
  return okAnswer({{"printers", nlohmann::json::array_t(names->begin(), names->end())}});
}

base::Error invalidRequest(std::string text) { return base::Error(std::move(text), base::Code::invalid_request); }

// The request's Idempotency-Key: nullopt without the header.
base::Result<std::optional<std::string>> idempotencyKey(const Request& r) {
  const auto header = r.find("Idempotency-Key");
  if (header == r.end()) return std::optional<std::string>();
  const std::string_view key(header->value().data(), header->value().size());
  if (!validIdempotencyKey(key)) return invalidRequest("invalid Idempotency-Key");
  return std::optional<std::string>(key);
}

// What the print routes share: the key, the body decoded, queue_seconds
// checked. The printer and the job's bytes follow in each route.
base::Result<PrintOrder> decodeOrder(Request& r, std::string_view route, printRequest& req) {
  const base::Result<std::optional<std::string>> key = idempotencyKey(r);
  if (!key.ok()) return key.error();
  PrintOrder order;
  order.key = *key;
  // Hashed before decoding, which works in place over the body.
  if (order.key) order.bodyHash = jobBodyHash(route, r.body());
  base::Result<printRequest> decoded = decodeRouteBody(r.body());
  if (!decoded.ok()) return decoded.error();
  req = std::move(*decoded);
  // queue_seconds is 0 (none) or within what the agent keeps a job for.
  if (req.QueueSeconds < 0 || req.QueueSeconds > jobs::kMaxQueueSeconds) {
    return invalidRequest("invalid queue_seconds: 1 to 86400, or 0 for none");
  }
  order.queueSeconds = req.QueueSeconds;
  order.logged = base::requestLinesOn();
  return order;
}

// The job's bytes, decoded over their own base64 in the body (the one copy
// of them), or "data_base64 required" with why there are none.
base::Result<std::string_view> decodeJob(std::string& body, const printRequest& req) {
  const auto refused = [](std::string detail) {
    return base::Error("data_base64 required", base::Code::invalid_data).withDetail(std::move(detail));
  };
  if (!req.DataBase64Given) return refused("data_base64: missing");
  const std::string_view text = req.DataBase64;
  if (text.empty()) return refused("data_base64: empty");
  char* job = body.data() + (text.data() - body.data());
  std::string fault;
  const auto size = decodeBase64To(text, job, &fault);
  if (!size) return refused("data_base64: " + fault);
  if (*size == 0) return refused("data_base64: only line breaks");
  return std::string_view(job, *size);
}

Response refusal(const base::Error& err) { return errorAnswer(http::status::bad_request, err); }

}  // namespace

Response Server::handlePrinters(Request& r) const {
  if (r.method_string() != "GET") return methodNotAllowed();
  // A fault inside the enumeration (a library that throws) is caught here
  // so the server keeps serving.
  std::string fault;
  try {
    return listPrinters();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  base::logf("[printers] panic: %s", fault.c_str());
  return errorAnswer(http::status::internal_server_error, base::Code::internal_error,
                     base::strformat("list printers failed: %s", fault.c_str()));
}

Response Server::handlePrint(Request& r) const {
  if (r.method_string() != "POST") return methodNotAllowed();
  printRequest req;
  base::Result<PrintOrder> order = decodeOrder(r, "/print", req);
  if (!order.ok()) return refusal(order.error());
  const base::Result<std::string_view> job = decodeJob(r.body(), req);
  if (!job.ok()) return refusal(job.error());
  order->data = *job;
  base::Result<printer::Target> target = targetOf(req, fromPage(r));
  if (!target.ok()) return refusal(target.error());
  order->target = std::move(*target);
  return printJobs->print(*order);
}

Response Server::handleTestPrint(Request& r) const {
  if (r.method_string() != "POST") return methodNotAllowed();
  printRequest req;
  base::Result<PrintOrder> order = decodeOrder(r, "/print/test", req);
  if (!order.ok()) return refusal(order.error());
  base::Result<printer::Target> parsed = targetOf(req, fromPage(r));
  if (!parsed.ok()) return refusal(parsed.error());
  order->target = std::move(*parsed);
  // The receipt names the printer as the job's printer value does.
  const printer::Target& target = order->target;
  escpos::TestReceiptInfo info;
  info.ShopName = std::string(base::trimSpace(req.ShopName));
  if (info.ShopName.empty()) info.ShopName = "Marvek";
  info.ConnType = target.connType;
  info.Address = target.address;
  info.Port = target.port;
  info.PrinterName = target.name;
  info.PaperWidth = req.PaperWidth == 58 ? 58 : 80;
  info.Version = cfg.Version;
  info.Platform = cfg.Platform;
  info.Time = std::chrono::system_clock::now();
  const std::string receipt = escpos::BuildTestReceipt(info);
  order->data = receipt;
  return printJobs->print(*order);
}

}  // namespace printagent::app
