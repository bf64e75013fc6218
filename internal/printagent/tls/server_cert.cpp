// The server certificate in the TLS directory, issued by the local CA.
#include <chrono>

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/tls/cert_builder.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/tls.h"

namespace printagent::tls {

namespace {

constexpr char kServerCommonName[] = "Marvek Print Agent";
constexpr int kServerValidDays = 825;

base::Result<std::string> issueServerCertificate(const Authority& ca, EVP_PKEY* key, const BIGNUM* serial,
                                                 const ServerNames& names,
                                                 std::chrono::system_clock::time_point now) {
  auto cert = newCertificate(serial, key, kOrganisation, kServerCommonName);
  if (!cert.ok()) return cert.error();
  X509* x = cert->get();
  if (base::Error err = setIssuer(x, ca.cert.get())) return err;
  if (base::Error err = setValidity(x, now, kServerValidDays)) return err;
  if (base::Error err = addExtension(x, NID_key_usage, "critical,digitalSignature,keyEncipherment")) return err;
  if (base::Error err = addExtension(x, NID_ext_key_usage, "serverAuth")) return err;
  if (base::Error err = addExtension(x, NID_basic_constraints, "critical,CA:FALSE")) return err;
  if (base::Error err = addSubjectAltNames(x, names)) return err;
  if (base::Error err = addAuthorityKeyId(x, ca.cert.get())) return err;
  if (base::Error err = signCertificate(x, ca.key.get())) return err;
  return certificateDER(x);
}

}  // namespace

base::Result<CertPaths> EnsureLocalhostCert(const std::string& dir, const std::vector<std::string>& names,
                                            bool regenerate) {
  std::string folder = dir;
  if (base::trimSpace(dir).empty()) {
    auto defaultDir = DefaultCertDir();
    if (!defaultDir.ok()) return defaultDir.error();
    folder = *defaultDir;
  }
  if (base::Error err = CheckCertDir(folder)) return err;
  if (base::Error err = base::makeDirs(folder, kDirMode)) return err;
  restrictCertDir(folder);
  removeStrayTempFiles(folder);

  const CertPaths paths{base::joinPath(folder, "cert.pem"), base::joinPath(folder, "key.pem"),
                        base::joinPath(folder, "ca.pem")};
  const std::string caKeyFile = base::joinPath(folder, "ca-key.pem");

  const bool allPresent = fileExists(paths.certFile) && fileExists(paths.keyFile) && fileExists(paths.caFile) &&
                          fileExists(caKeyFile);
  if (!regenerate && allPresent) return paths;

  // Each file is synced before its rename; the folder, which records the
  // renames, once on the way out, whatever was written by then.
  struct FolderSyncOnReturn {
    const std::string& file;
    ~FolderSyncOnReturn() { base::syncFolderOf(file); }
  } folderSync{paths.certFile};

  auto ca = loadOrCreateCA(caKeyFile, paths.caFile, !fileExists(paths.caFile));
  if (!ca.ok()) return ca.error();

  auto key = generateKey();
  if (!key.ok()) return key.error();
  auto serial = randomSerial();
  if (!serial.ok()) return serial.error();
  const ServerNames sans = serverNames(names);
  auto der = issueServerCertificate(*ca, key->get(), serial->get(), sans, std::chrono::system_clock::now());
  if (!der.ok()) return der.error();

  if (base::Error err = writePEMCert(paths.certFile, *der)) return err;
  if (base::Error err = writeECPrivateKey(paths.keyFile, key->get())) return err;
  CertPaths written = paths;
  written.written = true;
  return written;
}

}  // namespace printagent::tls
