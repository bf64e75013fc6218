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

namespace printagent::app {

using httpserver::Request;
using httpserver::Response;

class RefusedOriginLog;
class IdempotencyStore;
class PrintJobs;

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
  // A route: the request in, its answer out (CORS comes around it).
  using HandlerMethod = Response (Server::*)(Request& r) const;
  // A route whose answer depends on the connection the request came on.
  using ConnectionHandlerMethod = Response (Server::*)(Request& r, const httpserver::Endpoints& conn) const;

  // Touches neither socket nor disk: the kept jobs are taken up by
  // loadKeptJobs.
  explicit Server(Config cfg);

  // Takes up the jobs kept in SpoolDir by an earlier run (once, before
  // serving), so their printers get them and their keys are known.
  void loadKeptJobs();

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
  Response route(Request& r, const httpserver::Endpoints& conn) const;

  Response handleHealth(Request& r) const;
  Response handleSetup(Request& r, const httpserver::Endpoints& conn) const;
  std::shared_ptr<const tls::ServedCertificate> servedCertificate() const;
  Response handleCA(Request& r) const;
  Response handleCACrt(Request& r) const;
  base::Result<std::string> readCAFile() const;
  Response handlePrinters(Request& r) const;
  Response handlePrint(Request& r) const;
  Response handleTestPrint(Request& r) const;
  Response handlePrinterStatus(Request& r) const;
  Response handleClientScript(Request& r) const;
  Response handleJobs(Request& r) const;
  Response handleJobsCancel(Request& r) const;

  Config cfg;
  std::map<std::string, std::variant<HandlerMethod, ConnectionHandlerMethod>, std::less<>> mux;
  std::string healthBody;  // the same on every call, so encoded once
  std::shared_ptr<RefusedOriginLog> refusedOrigins;  // with -allow-origin only
  // Idempotency-Keys of print jobs; shared, as the server is handed on by value.
  std::shared_ptr<IdempotencyStore> idempotency;
  // Every job's state for /jobs and the setup page; the kept jobs' lines
  // (null without SpoolDir); the one owner of a job's life.
  std::shared_ptr<jobs::Registry> jobRegistry;
  std::shared_ptr<jobs::Queue> jobQueue;
  std::shared_ptr<PrintJobs> printJobs;
};

// Applies the port default and registers the routes; touches no socket.
Server NewServer(Config cfg);

}  // namespace printagent::app
