#include "tests/installer/ca_fingerprint.h"

#include "printagent/base/process.h"

namespace installertest {

std::string fingerprintLine(const std::string& caPemFile) {
  auto out = printagent::base::runCommand("openssl",
                                          {"x509", "-in", caPemFile, "-noout", "-fingerprint", "-sha256"});
  // "sha256 Fingerprint=AB:CD:...\n"
  const auto equals = out.output.find('=');
  if (out.error || equals == std::string::npos) return "";
  std::string hex = out.output.substr(equals + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return "CA fingerprint (SHA-256): " + hex + "\r\n";
}

}  // namespace installertest
