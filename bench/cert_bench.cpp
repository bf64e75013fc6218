// Time of the certificate work the agent and the installer do at start:
// making the CA and server certificate from nothing, re-issuing the server
// certificate from an existing CA, reusing all four files, and asking whether
// the present certificate still names every address.
//
//   cert_bench [iterations]   (default 30; reuse and name checks run 100x more)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "printagent/tls/tls.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using printagent::tls::CertMissingSANs;
using printagent::tls::EnsureLocalhostCert;

const std::vector<std::string> kNames = {"pos.local", "192.168.1.20", "10.0.0.5"};

std::string makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "cert-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

void ensureOrDie(const std::string& dir, bool regenerate) {
  auto paths = EnsureLocalhostCert(dir, kNames, regenerate);
  if (!paths.ok()) {
    std::fprintf(stderr, "cert_bench: %s\n", paths.error().c_str());
    std::exit(1);
  }
}

// Runs step n times (setup untimed before each) and prints min, median and max.
void measure(const char* what, int n, const std::function<void()>& setup, const std::function<void()>& step) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (setup) setup();
    const auto start = Clock::now();
    step();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%-52s n=%-5d min %9.1f us  median %9.1f us  max %9.1f us\n", what, n, micros.front(),
              micros[micros.size() / 2], micros.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string root = makeTempDir();
  const std::string dir = root + "/tls";

  std::printf("cert_bench: EnsureLocalhostCert with %zu extra names, files in %s\n", kNames.size(), root.c_str());
  measure("create CA and server certificate from nothing", n, [&] { fs::remove_all(dir); },
          [&] { ensureOrDie(dir, false); });
  measure("regenerate server certificate, CA reused", n, nullptr, [&] { ensureOrDie(dir, true); });
  measure("reuse all four files", n * 100, nullptr, [&] { ensureOrDie(dir, false); });
  const std::string cert = dir + "/cert.pem";
  measure("CertMissingSANs on the present certificate", n * 100, nullptr, [&] {
    if (CertMissingSANs(cert, kNames)) {
      std::fprintf(stderr, "cert_bench: certificate unexpectedly misses a name\n");
      std::exit(1);
    }
  });

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
