// The server object, its route table and the routes of its own: /health and
// /ca.pem. The print API and the setup page live in their own files.
#include "printagent/server.h"

#include <utility>

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/cors.h"
#include "printagent/envelope.h"
#include "printagent/tls/tls.h"

namespace printagent {

namespace {

void methodNotAllowed(Response& w) { writeErr(w, http::status::method_not_allowed, "method not allowed"); }

// What an unknown path answers: plain text, as HTTP libraries usually do.
void notFound(Response& w) {
  w.result(http::status::not_found);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = "404 page not found\n";
}

}  // namespace

Server::Server(Config config) : cfg(std::move(config)) {
  if (cfg.Port <= 0) cfg.Port = kDefaultPort;
  routes();
}

Server NewServer(Config cfg) { return Server(std::move(cfg)); }

void Server::routes() {
  mux.emplace("/health", &Server::handleHealth);
  mux.emplace("/setup", &Server::handleSetup);
  mux.emplace("/ca.pem", &Server::handleCA);
  mux.emplace("/printers", &Server::handlePrinters);
  mux.emplace("/print", &Server::handlePrint);
  mux.emplace("/print/test", &Server::handleTestPrint);
}

// Exact paths only; the query string plays no part.
void Server::route(Response& w, const Request& r) const {
  std::string_view path(r.target().data(), r.target().size());
  path = path.substr(0, path.find('?'));
  const auto entry = mux.find(path);
  if (entry == mux.end()) return notFound(w);
  (this->*entry->second)(w, r);
}

Response Server::serve(const Request& r) const {
  Response w{http::status::ok, r.version()};
  corsMiddleware([this](Response& w, const Request& r) { route(w, r); })(w, r);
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

std::string Server::certDir() const {
  const std::string_view dir = base::trimSpace(cfg.CertDir);
  if (!dir.empty()) return std::string(dir);
  auto fallback = tls::DefaultCertDir();
  return fallback.ok() ? *fallback : std::string();
}

void Server::handleHealth(Response& w, const Request& r) const {
  if (r.method_string() != "GET") return methodNotAllowed(w);
  writeOK(w, {{"name", "marvek-print"}, {"ok", true}, {"platform", cfg.Platform}, {"version", cfg.Version}});
}

void Server::handleCA(Response& w, const Request& r) const {
  if (r.method_string() != "GET") return methodNotAllowed(w);
  const std::string dir = certDir();
  // Without a folder the bare name, relative to the working directory.
  auto pem = base::readFile(dir.empty() ? std::string("ca.pem") : base::joinPath(dir, "ca.pem"));
  if (!pem.ok()) return writeErr(w, http::status::not_found, "ca.pem not found");
  w.set(http::field::content_type, "application/x-pem-file");
  w.set(http::field::content_disposition, "attachment; filename=\"marvek-print-agent-ca.pem\"");
  w.body() = std::move(*pem);
}

}  // namespace printagent
