// A small HTTPS server on 127.0.0.1 that answers every request with a fixed
// status and body, for testing the installer's health wait.
#pragma once

#include <memory>
#include <string>

namespace installertest {

class HealthServer {
 public:
  // Serves with the given PEM certificate and key on 127.0.0.1:port (a free
  // port when 0) until destroyed.
  HealthServer(const std::string& certFile, const std::string& keyFile, unsigned status, std::string body,
               int port = 0);
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace installertest
