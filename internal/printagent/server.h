// The agent's HTTP(S) server: settings, route table and request handlers.
// The transport (listening, TLS, limits) is internal/printagent/httpserver;
// this Server is its handler.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "printagent/base/asio.h"
#include "printagent/base/error.h"
#include "printagent/certificate_source.h"
#include "printagent/httpserver/handler.h"
#include "printagent/httpserver/limits.h"
#include "printagent/httpserver/listener.h"
#include "printagent/httpserver/tls_context.h"
#include "printagent/jobs/queue.h"
#include "printagent/jobs/registry.h"
#include "printagent/printer/printer.h"

namespace printagent {

using httpserver::Request;
using httpserver::Response;

struct printRequest;
class RefusedOriginLog;
class IdempotencyStore;

// Filled once by the agent entry; read-only while serving.
struct Config {
  int Port = 0;          // 0 or less means 9110
  std::string BindHost;  // blank means 127.0.0.1
  std::string CertDir;   // blank means DefaultCertDir
  std::string Version;
  std::string Platform;
  httpserver::Limits Limits;  // the defaults protect the agent; tests shrink them
  // The served certificate, for the setup page; null reads the files in CertDir.
  std::shared_ptr<CertificateSource> Certificates;
  // Origins allowed to call the agent (-allow-origin); empty allows any.
  std::vector<std::string> AllowedOrigins;
  // Where jobs that asked for queue_seconds are kept while their printer
  // cannot be reached (the agent's "spool" folder); blank keeps none, and
  // such jobs are answered at once as any other.
  std::string SpoolDir;
  jobs::Bounds KeptJobs;  // the defaults are the agent's; tests shrink them
};

inline constexpr int kDefaultPort = 9110;

class Server : public httpserver::Handler {
 public:
  using HandlerMethod = void (Server::*)(Response& w, Request& r) const;
  // A handler whose answer depends on the connection the request came on.
  using ConnectionHandlerMethod = void (Server::*)(Response& w, Request& r,
                                                   const httpserver::Endpoints& conn) const;

  explicit Server(Config cfg);

  // Plain HTTP; returns only with an error.
  base::Error ListenAndServe();
  // HTTPS with the PEM files given (read on each call, before listening);
  // returns only with an error.
  base::Error ListenAndServeTLS(const std::string& certFile, const std::string& keyFile);
  // HTTPS with a context loaded already, which may be swapped while serving
  // (a renewed certificate); returns only with an error.
  base::Error ListenAndServeTLS(std::shared_ptr<const httpserver::TLSContextHolder> tls);

  // The listener on this server's address, with its limits; serve it with
  // Serve(*this, tls) and end it with Stop().
  base::Result<std::unique_ptr<httpserver::Listener>> listen() const;

  // One request through the CORS layer and the route table. The transport
  // and the in-memory tests both come through here.
  Response serve(Request& r, const httpserver::Endpoints& conn) const override;
  // The answer to a request the transport refuses, CORS headers included.
  Response refuse(http::status status, const Request& header) const override;

  const Config& config() const { return cfg; }

 private:
  void routes();
  std::string listenAddress() const;
  std::string certDir() const;
  void route(Response& w, Request& r, const httpserver::Endpoints& conn) const;

  void handleHealth(Response& w, Request& r) const;
  void handleSetup(Response& w, Request& r, const httpserver::Endpoints& conn) const;
  std::shared_ptr<const tls::ServedCertificate> servedCertificate() const;
  void handleCA(Response& w, Request& r) const;
  void handleCACrt(Response& w, Request& r) const;
  base::Result<std::string> readCAFile() const;
  void handlePrinters(Response& w, Request& r) const;
  void handlePrint(Response& w, Request& r) const;
  void handleTestPrint(Response& w, Request& r) const;
  void printJob(Response& w, const std::optional<std::string>& idempotencyKey, const std::string& bodyHash,
                const printRequest& req, std::string_view data, bool fromPage) const;
  printer::Delivery dispatchPrint(const printer::Target& target, const printRequest& req, std::string_view data,
                                  const std::string& jobId) const;
  void logJob(const printRequest& req, std::string_view data, const std::string& jobId) const;
  void handlePrinterStatus(Response& w, Request& r) const;
  void handleClientScript(Response& w, Request& r) const;
  void handleJobs(Response& w, Request& r) const;
  void handleJobsCancel(Response& w, Request& r) const;

  Config cfg;
  std::map<std::string, std::variant<HandlerMethod, ConnectionHandlerMethod>, std::less<>> mux;
  std::string healthBody;  // the same on every call, so encoded once
  std::shared_ptr<RefusedOriginLog> refusedOrigins;  // with -allow-origin only
  // Idempotency-Keys of print jobs; shared, as the server is handed on by value.
  std::shared_ptr<IdempotencyStore> idempotency;
  // Every job's state for /jobs and the setup page; the kept jobs' lines
  // (null without SpoolDir).
  std::shared_ptr<jobs::Registry> jobRegistry;
  std::shared_ptr<jobs::Queue> jobQueue;
};

// Applies the port default and registers the routes; touches no socket.
Server NewServer(Config cfg);

}  // namespace printagent
