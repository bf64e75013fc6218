// The server object, its route table and the routes of its own: /health,
// /ca.pem, /ca.crt and /client.js. The print API and the setup page live in their own files.
#include "printagent/app/server.h"

#include <string_view>
#include <utility>

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/app/cors.h"
#include "printagent/app/envelope.h"
#include "printagent/app/idempotency.h"
#include "printagent/jobs/job_log.h"
#include "printagent/app/print_jobs.h"
#include "printagent/tls/certificate_der.h"
#include "printagent/tls/tls.h"

namespace printagent::app {

// client/js/marvek-print.js as it stands in the repository, embedded by the build.
extern const std::string_view kClientScript;

namespace {

// What an unknown path answers: plain text, as HTTP libraries usually do.
Response notFound() {
  Response w{http::status::not_found, 11};
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = "404 page not found\n";
  return w;
}

// The route's answer in the response the CORS layer has begun.
void putAnswer(Response& w, Response&& answer) {
  w.result(answer.result());
  for (const auto& field : answer) w.set(field.name_string(), field.value());
  w.body() = std::move(answer.body());
}

// For answers the route table never sees: plain text, like the 404.
void plainError(Response& w, http::status status) {
  w.result(status);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.body() = std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status));
}

Response caNotFound() { return errorAnswer(http::status::not_found, base::Code::not_found, "ca.pem not found"); }

}  // namespace

Server::Server(Config config)
    : cfg(std::move(config)),
      idempotency(std::make_shared<IdempotencyStore>()),
      jobRegistry(std::make_shared<jobs::Registry>()) {
  if (cfg.Port <= 0) cfg.Port = kDefaultPort;
  healthBody = encodeJSON(
      {{"code", 1},
       {"data", {{"name", "marvek-print"}, {"ok", true}, {"platform", cfg.Platform}, {"version", cfg.Version}}},
       {"message", "OK"}});
  if (!cfg.AllowedOrigins.empty()) refusedOrigins = std::make_shared<RefusedOriginLog>(cfg.AllowedOrigins);
  routes();
  const auto status = std::make_shared<jobs::StatusList>(
      std::vector<std::shared_ptr<jobs::Status>>{jobRegistry, std::make_shared<jobs::JobLog>()});
  if (!base::trimSpace(cfg.SpoolDir).empty()) {
    jobQueue = std::make_shared<jobs::Queue>(std::string(base::trimSpace(cfg.SpoolDir)), status, jobRegistry,
                                             cfg.KeptJobs);
  }
  printJobs = std::make_shared<PrintJobs>(status, idempotency, jobQueue);
}

void Server::loadKeptJobs() {
  if (!jobQueue) return;
  // A page that retries after a restart gets its kept job, not a second ticket.
  for (const jobs::KeptJob& job : jobQueue->load()) {
    if (job.idempotencyKey.empty()) continue;
    idempotency->remember(job.idempotencyKey, job.bodyHash,
                          JobOutcome{.jobId = job.id, .kind = JobOutcome::Kind::queued});
  }
}

Server NewServer(Config cfg) { return Server(std::move(cfg)); }

void Server::routes() {
  mux.emplace("/health", &Server::handleHealth);
  mux.emplace("/setup", &Server::handleSetup);
  mux.emplace("/ca.pem", &Server::handleCA);
  mux.emplace("/ca.crt", &Server::handleCACrt);
  mux.emplace("/printers", &Server::handlePrinters);
  mux.emplace("/print", &Server::handlePrint);
  mux.emplace("/print/test", &Server::handleTestPrint);
  mux.emplace("/printers/status", &Server::handlePrinterStatus);
  mux.emplace("/client.js", &Server::handleClientScript);
  mux.emplace("/jobs", &Server::handleJobs);
  mux.emplace("/jobs/cancel", &Server::handleJobsCancel);
}

// Exact paths only; the query string plays no part.
Response Server::route(Request& r, const httpserver::Endpoints& conn) const {
  std::string_view path(r.target().data(), r.target().size());
  path = path.substr(0, path.find('?'));
  const auto entry = mux.find(path);
  if (entry == mux.end()) return notFound();
  if (const auto* method = std::get_if<HandlerMethod>(&entry->second)) return (this->**method)(r);
  return (this->*std::get<ConnectionHandlerMethod>(entry->second))(r, conn);
}

Response Server::serve(Request& r, const httpserver::Endpoints& conn) const {
  Response w{http::status::ok, r.version()};
  RefusedOriginFunc onRefused;
  if (refusedOrigins) onRefused = [log = refusedOrigins.get()](std::string_view origin) { log->refused(origin); };
  corsMiddleware([this, &conn](Response& w, Request& r) { putAnswer(w, route(r, conn)); }, cfg.AllowedOrigins,
                 std::move(onRefused))(w, r);
  w.keep_alive(r.keep_alive());
  if (w.result() == http::status::no_content) {
    w.erase(http::field::content_length);  // a 204 carries neither body nor length
  } else {
    w.prepare_payload();
  }
  // HEAD answers with the status and headers of GET (the length included), no body.
  if (r.method() == http::verb::head) w.body().clear();
  return w;
}

Response Server::refuse(http::status status, const Request& header) const {
  Response w{status, header.version() >= 10 ? header.version() : 11};
  applyCORS(w, header, cfg.AllowedOrigins);
  if (status == http::status::payload_too_large) {
    putError(w, status,
             base::Error("request body too large (limit " + base::byteSizeText(cfg.Limits.bodyBytes) + ")",
                         base::Code::request_too_large));
  } else if (status == http::status::service_unavailable) {
    putError(w, status, base::Error("agent busy, retry shortly", base::Code::agent_busy));
  } else {
    plainError(w, status);
  }
  w.keep_alive(false);
  w.prepare_payload();
  return w;
}

std::string Server::listenAddress() const {
  std::string_view host = base::trimSpace(cfg.BindHost);
  if (host.empty()) host = "127.0.0.1";
  return base::strformat("%.*s:%d", static_cast<int>(host.size()), host.data(), cfg.Port);
}

base::Result<std::unique_ptr<httpserver::Listener>> Server::listen() const {
  return httpserver::Listener::Listen(listenAddress(), cfg.Limits);
}

base::Error Server::ListenAndServe() {
  auto listener = listen();
  if (!listener.ok()) return listener.error();
  return (*listener)->Serve(*this, nullptr);
}

// The context is made before the socket: once listening, the agent can
// answer, and a certificate that cannot be loaded never holds the port.
base::Error Server::ListenAndServeTLS(const std::string& certFile, const std::string& keyFile) {
  auto tls = httpserver::loadServerTLS(certFile, keyFile);
  if (!tls.ok()) return tls.error();
  return ListenAndServeTLS(std::make_shared<httpserver::TLSContextHolder>(std::move(*tls)));
}

base::Error Server::ListenAndServeTLS(std::shared_ptr<const httpserver::TLSContextHolder> tls) {
  auto listener = listen();
  if (!listener.ok()) return listener.error();
  return (*listener)->Serve(*this, std::move(tls));
}

std::string Server::certDir() const {
  const std::string_view dir = base::trimSpace(cfg.CertDir);
  if (!dir.empty()) return std::string(dir);
  auto fallback = tls::DefaultCertDir();
  return fallback.ok() ? *fallback : std::string();
}

Response Server::handleHealth(Request& r) const {
  if (r.method_string() != "GET") return methodNotAllowed();
  Response w{http::status::ok, 11};
  w.set(http::field::content_type, "application/json");
  w.body() = healthBody;
  return w;
}

base::Result<std::string> Server::readCAFile() const {
  const std::string dir = certDir();
  // Without a folder the bare name, relative to the working directory.
  return base::readOwnFile(dir.empty() ? std::string("ca.pem") : base::joinPath(dir, "ca.pem"));
}

Response Server::handleCA(Request& r) const {
  if (r.method_string() != "GET") return methodNotAllowed();
  auto pem = readCAFile();
  if (!pem.ok()) return caNotFound();
  Response w{http::status::ok, 11};
  w.set(http::field::content_type, "application/x-pem-file");
  w.set(http::field::content_disposition, "attachment; filename=\"marvek-print-agent-ca.pem\"");
  w.body() = std::move(*pem);
  return w;
}

// The same certificate in DER under a .crt name, the form iOS and Android
// document for installing a CA.
Response Server::handleCACrt(Request& r) const {
  if (r.method_string() != "GET") return methodNotAllowed();
  auto pem = readCAFile();
  if (!pem.ok()) return caNotFound();
  // A ca.pem without a readable certificate offers a device nothing to install.
  auto der = tls::certificatePEMToDER(*pem);
  if (!der.ok()) return caNotFound();
  Response w{http::status::ok, 11};
  w.set(http::field::content_type, "application/x-x509-ca-cert");
  w.set(http::field::content_disposition, "attachment; filename=\"marvek-print-agent-ca.crt\"");
  w.body() = std::move(*der);
  return w;
}

// The client library, for shops whose pages load it from the agent itself.
Response Server::handleClientScript(Request& r) const {
  if (r.method_string() != "GET") return methodNotAllowed();
  Response w{http::status::ok, 11};
  w.set(http::field::content_type, "text/javascript");
  // A newer agent serves a newer library under the same name.
  w.set(http::field::cache_control, "no-cache");
  w.body() = std::string(kClientScript);
  return w;
}

}  // namespace printagent::app
