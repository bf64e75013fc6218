// Arbitrary bytes as the certificate and CA files the agent reads at start.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "printagent/base/files.h"
#include "printagent/tls/tls.h"

namespace {
// One folder for the whole run, removed when the fuzzer exits.
class WorkDir {
 public:
  WorkDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-cert-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& workDir() {
  static const WorkDir dir;
  return dir.path();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace printagent;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string& dir = workDir();
  const std::string cert = dir + "/cert.pem";
  // Text before the marker is the CA key, after it the CA certificate (the
  // whole input for both without one); cert.pem gets everything.
  constexpr std::string_view kMarker = "\n--split--\n";
  const std::size_t at = bytes.find(kMarker);
  const std::string_view key = at == std::string_view::npos ? bytes : bytes.substr(0, at);
  const std::string_view ca = at == std::string_view::npos ? bytes : bytes.substr(at + kMarker.size());
  base::writeFile(cert, bytes, 0600);
  base::writeFile(dir + "/ca-key.pem", key, 0600);
  base::writeFile(dir + "/ca.pem", ca, 0600);
  std::filesystem::remove(dir + "/key.pem");

  (void)tls::CertMissingSANs(cert, {"127.0.0.1", "localhost", "::ffff:10.0.0.9", "pos.local"});
  (void)tls::CertNotAfter(cert);
  // key.pem is missing, so this loads the CA from the two files (and only
  // signs when both parse).
  (void)tls::EnsureLocalhostCert(dir, {}, false);
  return 0;
}
