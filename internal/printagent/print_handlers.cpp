// The print API: /printers, /print and /print/test, and the dispatcher
// behind the two print routes.
#include <chrono>
#include <exception>

#include "printagent/base/log.h"
#include "printagent/base/log_field.h"
#include "printagent/base/strings.h"
#include "printagent/base64.h"
#include "printagent/envelope.h"
#include "printagent/escpos/test_receipt.h"
#include "printagent/print_request.h"
#include "printagent/printer/printer.h"
#include "printagent/printer/target_check.h"
#include "printagent/server.h"

namespace printagent {

namespace {

// Names from the system's spooler; a fault inside the enumeration (a library
// that throws) is caught here so the server keeps serving.
void listPrinters(Response& w) {
  base::logLine("[printers] listing system printers");
  auto names = printer::ListSystemPrinters();
  if (!names.ok()) {
    base::logf("[printers] error: %s", names.error().c_str());
    writeErr(w, http::status::internal_server_error, names.error().text());
    return;
  }
  base::logf("[printers] found %zu", names->size());
  // An empty list is still an array, never null.
  writeOK(w, {{"printers", nlohmann::json::array_t(names->begin(), names->end())}});
}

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
  std::string& body = r.body();
  const auto req = decodePrintRequest(body);
  if (!req.ok()) return writeInvalidJSON(w, req.error());
  const auto job = decodeJob(body, *req);
  if (!job.ok()) return writeErr(w, http::status::bad_request, "data_base64 required", job.error().text());
  if (const base::Error err = dispatchPrint(*req, *job)) {
    writeErr(w, http::status::bad_request, err.text());
    return;
  }
  writeOK(w, {{"printed", true}});
}

void Server::handleTestPrint(Response& w, Request& r) const {
  if (r.method_string() != "POST") return writeMethodNotAllowed(w);
  const auto req = decodePrintRequest(r.body());
  if (!req.ok()) return writeInvalidJSON(w, req.error());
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

  if (const base::Error err = dispatchPrint(*req, escpos::BuildTestReceipt(info))) {
    writeErr(w, http::status::bad_request, err.text());
    return;
  }
  writeOK(w, {{"printed", true}});
}

base::Error Server::dispatchPrint(const printRequest& req, std::string_view data) const {
  printer::Target target;
  target.ConnType = base::toLower(base::trimSpace(req.ConnType));
  if (target.ConnType.empty()) target.ConnType = "lan";
  const std::string_view address = base::trimSpace(req.Address);
  const std::string_view name = base::trimSpace(req.PrinterName);
  target.Address = printer::boundedAddress(address);
  target.PrinterName = printer::boundedPrinterName(name);
  target.Port = req.Port;
  // Only the attempt is logged; the outcome goes to the client alone.
  base::logf("[print] type=%s addr=%s name=%s bytes=%zu", base::logField(target.ConnType).c_str(),
             base::logField(address).c_str(), base::logField(name).c_str(), data.size());
  return printer::Print(target, data);
}

}  // namespace printagent
