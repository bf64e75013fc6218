// The Linux trust stores: the system's CA folder read by
// update-ca-certificates (needs root), and the user's NSS database that
// Chromium and Firefox read (certutil from libnss3-tools).
#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/strings.h"
#include "printagent/certinstall/certinstall_linux.h"

namespace printagent::certinstall {

namespace {

constexpr const char* kCertFileName = "marvek-print-agent-ca.crt";
constexpr const char* kNickname = "Marvek Print Agent Local CA";
constexpr const char* kCopyFailed = "copy CA failed for Local Machine Root (run as root)";

// Only the certificate blocks of the PEM file go into the system folder, so
// a key that happens to share the file is never published there.
base::Result<std::string> certificateBlocks(const std::string& pem, const std::string& path) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    const std::size_t end = pem.find(kEnd, pos);
    if (end == std::string::npos) break;
    out.append(pem, pos, end + kEnd.size() - pos);
    out += '\n';
    pos = end + kEnd.size();
  }
  if (out.empty()) return base::Error("no certificate in " + path);
  return out;
}

Outcome addMachineStore(const std::string& certPath, const std::string& certDir) {
  const std::string target = base::joinPath(certDir, kCertFileName);
  StoreCommand update;
  update.program = "update-ca-certificates";
  update.display = "install -m 0644 " + base::quote(certPath) + " " + base::quote(target) + " && update-ca-certificates";
  update.storeLabel = kMachineStoreLabel;
  update.silentFailure = "update-ca-certificates failed for Local Machine Root (run as root)";

  const auto pem = base::readOwnFile(certPath);
  if (!pem.ok()) return formatResult(false, kCopyFailed, update.display, pem.error());
  const auto certs = certificateBlocks(*pem, certPath);
  if (!certs.ok()) return formatResult(false, kCopyFailed, update.display, certs.error());
  if (base::Error err = base::writeFileAtomic(target, *certs, 0644)) {
    return formatResult(false, kCopyFailed, update.display, err);
  }
  return runStoreCommand(update);
}

// certutil -d sql:<db> followed by the operation's arguments.
StoreCommand nssCommand(const std::string& db, std::vector<std::string> operation, std::string displayTail) {
  StoreCommand command;
  command.program = "certutil";
  command.args = {"-d", "sql:" + db};
  command.args.insert(command.args.end(), operation.begin(), operation.end());
  command.display = "certutil -d " + base::quote("sql:" + db) + " " + displayTail;
  command.storeLabel = kUserStoreLabel;
  return command;
}

Outcome addUserStore(const std::string& certPath, const std::string& db) {
  // -t C,, trusts the certificate as an authority for TLS servers.
  StoreCommand add = nssCommand(db, {"-A", "-t", "C,,", "-n", kNickname, "-i", certPath},
                                "-A -t C,, -n " + base::quote(kNickname) + " -i " + base::quote(certPath));
  add.silentFailure = "certutil -A failed for Current User Root";
  if (db.empty()) return formatResult(false, add.silentFailure, "", base::Error("HOME is not set"));

  if (!base::isRegularPath(base::joinPath(db, "cert9.db"))) {
    StoreCommand create = nssCommand(db, {"-N", "--empty-password"}, "-N --empty-password");
    create.silentFailure = "certutil -N failed for Current User NSS database";
    if (base::Error err = base::makeDirs(db, 0700)) return formatResult(false, create.silentFailure, create.display, err);
    if (Outcome created = runStoreCommand(create); created.second) return created;
  }
  return runStoreCommand(add);
}

}  // namespace

TrustStores systemTrustStores() {
  const std::string home = base::getEnv("HOME");
  return TrustStores{"/usr/local/share/ca-certificates", home.empty() ? "" : base::joinPath(home, ".pki/nssdb")};
}

Outcome addCertStoreAt(const std::string& certPath, bool currentUser, const TrustStores& stores) {
  return currentUser ? addUserStore(certPath, stores.nssDb) : addMachineStore(certPath, stores.machineCertDir);
}

Outcome addCertStore(const std::string& certPath, bool currentUser) {
  return addCertStoreAt(certPath, currentUser, systemTrustStores());
}

}  // namespace printagent::certinstall
