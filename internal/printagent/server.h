// The agent's HTTP(S) server: settings, route table and request handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "printagent/base/asio.h"
#include "printagent/base/error.h"

namespace printagent {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Filled once by the agent entry; read-only while serving.
struct Config {
  int Port = 0;          // 0 or less means 9110
  std::string BindHost;  // blank means 127.0.0.1
  std::string CertDir;   // blank means DefaultCertDir
  std::string Version;
  std::string Platform;
};

inline constexpr int kDefaultPort = 9110;

// Bounds that keep one LAN client from exhausting the agent. Tests shrink them.
struct ServerLimits {
  std::size_t bodyBytes = 32 << 20;             // larger bodies: 413, then close
  std::size_t headerBytes = 64 << 10;           // larger headers: 431, then close
  std::chrono::milliseconds receive{120'000};   // to receive one request, idle wait included
  int connections = 512;                        // more wait in the accept queue
};

// The JSON body of /print and /print/test.
struct printRequest {
  std::string ConnType;
  std::string Address;
  std::int64_t Port = 0;
  std::string PrinterName;
  std::string DataBase64;
  std::int64_t PaperWidth = 0;
  std::string ShopName;
};

class Server {
 public:
  using Handler = void (Server::*)(Response& w, const Request& r) const;

  explicit Server(Config cfg);

  // Plain HTTP; returns only with an error.
  base::Error ListenAndServe();
  // HTTPS with the PEM files given (read on each call); returns only with an error.
  base::Error ListenAndServeTLS(const std::string& certFile, const std::string& keyFile);

  // One request through the CORS layer and the route table, in memory. The
  // connection loop and the tests both come through here.
  Response serve(const Request& r) const;

  const Config& config() const { return cfg; }
  const ServerLimits& limits() const { return lim; }
  void setLimits(const ServerLimits& limits) { lim = limits; }

 private:
  friend struct ServerTestAccess;

  void routes();
  std::string listenAddress() const;
  std::string certDir() const;
  void route(Response& w, const Request& r) const;

  void handleHealth(Response& w, const Request& r) const;
  void handleSetup(Response& w, const Request& r) const;
  void handleCA(Response& w, const Request& r) const;
  void handlePrinters(Response& w, const Request& r) const;
  void handlePrint(Response& w, const Request& r) const;
  void handleTestPrint(Response& w, const Request& r) const;
  base::Error dispatchPrint(printRequest req, std::string_view data) const;

  Config cfg;
  std::map<std::string, Handler, std::less<>> mux;
  ServerLimits lim;
};

// Applies the port default and registers the routes; touches no socket.
Server NewServer(Config cfg);

}  // namespace printagent
