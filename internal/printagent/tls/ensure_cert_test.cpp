// EnsureLocalhostCert over the life of a TLS directory: reuse, regenerate,
// missing and damaged files, and where the directory is.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "printagent/base/files.h"
#include "printagent/tls/internal.h"
#include "printagent/tls/test_support.h"
#include "printagent/tls/tls.h"
#include "tests/support/temp_dir.h"

namespace printagent::tls {
namespace {

namespace fs = std::filesystem;
using testing::fileBytes;
using testing::readCertFile;
using testing::ScopedEnv;

constexpr const char* kFiles[] = {"ca.pem", "ca-key.pem", "cert.pem", "key.pem"};

// The bytes of the four files, by name.
std::map<std::string, std::string> snapshot(const testsupport::TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const char* name : kFiles) out[name] = fileBytes(dir.file(name));
  return out;
}

std::set<std::string> folderEntries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

bool verifies(const std::string& caFile, const std::string& certFile) {
  X509Ptr ca = readCertFile(caFile);
  X509Ptr cert = readCertFile(certFile);
  if (!ca || !cert) return false;
  return X509_verify(cert.get(), X509_get0_pubkey(ca.get())) == 1;
}

// The key in ca-key.pem written again as PKCS #8 ("PRIVATE KEY").
std::string caKeyAsPKCS8(const testsupport::TempDir& dir) {
  PKeyPtr key = testing::readKeyFile(dir.file("ca-key.pem"));
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* text = nullptr;
  const long len = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(len));
}

class EnsureCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto first = EnsureLocalhostCert(dir_.path(), {"pos.local"}, false);
    ASSERT_TRUE(first.ok()) << first.error().text();
    before_ = snapshot(dir_);
  }
  void write(const char* name, const std::string& bytes) {
    ASSERT_FALSE(base::writeFile(dir_.file(name), bytes, 0600));
  }
  void remove(const char* name) { fs::remove(dir_.file(name)); }

  testsupport::TempDir dir_;
  std::map<std::string, std::string> before_;
};

TEST_F(EnsureCertTest, ReuseRegenerateAndMissingFiles) {
  struct Case {
    const char* name;
    std::vector<const char*> removed;
    bool regenerate;
    bool newCA;
    bool newServer;
  };
  const Case cases[] = {
      {"all present: everything reused", {}, false, false, false},
      {"regenerate: new server, same CA", {}, true, false, true},
      {"key.pem missing: CA loaded, new server", {"key.pem"}, false, false, true},
      {"cert.pem missing: CA loaded, new server", {"cert.pem"}, false, false, true},
      {"ca-key.pem missing: new CA and server", {"ca-key.pem"}, false, true, true},
      {"ca.pem missing: new CA and server", {"ca.pem"}, false, true, true},
      {"ca.pem missing with regenerate", {"ca.pem"}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    ASSERT_TRUE(EnsureLocalhostCert(dir.path(), {}, false).ok());
    const auto before = snapshot(dir);
    const auto serialBefore = testing::serialHex(readCertFile(dir.file("cert.pem")).get());
    for (const char* name : c.removed) fs::remove(dir.file(name));

    auto paths = EnsureLocalhostCert(dir.path(), {}, c.regenerate);
    ASSERT_TRUE(paths.ok()) << paths.error().text();
    EXPECT_EQ(paths->certFile, dir.file("cert.pem"));
    EXPECT_EQ(paths->keyFile, dir.file("key.pem"));
    EXPECT_EQ(paths->caFile, dir.file("ca.pem"));

    const auto after = snapshot(dir);
    EXPECT_EQ(after.at("ca.pem") != before.at("ca.pem"), c.newCA);
    EXPECT_EQ(after.at("ca-key.pem") != before.at("ca-key.pem"), c.newCA);
    EXPECT_EQ(after.at("cert.pem") != before.at("cert.pem"), c.newServer);
    EXPECT_EQ(after.at("key.pem") != before.at("key.pem"), c.newServer);
    if (c.newServer) {
      EXPECT_NE(testing::serialHex(readCertFile(dir.file("cert.pem")).get()), serialBefore);
    }
    EXPECT_TRUE(verifies(dir.file("ca.pem"), dir.file("cert.pem")));
    EXPECT_EQ(folderEntries(dir.path()), (std::set<std::string>{"ca.pem", "ca-key.pem", "cert.pem", "key.pem"}))
        << "no temporary file left behind";
  }
}

TEST_F(EnsureCertTest, ReuseReadsNothing) {
  // Present but unreadable as certificates: reuse still succeeds untouched.
  write("cert.pem", "not a certificate");
  write("ca-key.pem", "not a key");
  ASSERT_TRUE(EnsureLocalhostCert(dir_.path(), {"other.local"}, false).ok());
  EXPECT_EQ(fileBytes(dir_.file("cert.pem")), "not a certificate");
  EXPECT_EQ(fileBytes(dir_.file("ca-key.pem")), "not a key");
}

TEST_F(EnsureCertTest, DamagedCAFilesFailAndStayAsTheyAre) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string wantError;  // exact, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"key file without PEM block", [&] { write("ca-key.pem", "just some text\n"); }, "invalid CA key pem"},
      {"empty key file", [&] { write("ca-key.pem", ""); }, "invalid CA key pem"},
      {"cert file without PEM block", [&] { write("ca.pem", "MIIB...\n"); }, "invalid CA cert pem"},
      {"key as PKCS #8", [&] { write("ca-key.pem", caKeyAsPKCS8(dir_)); }, "x509: parse EC private key: "},
      {"key block of garbage",
       [&] { write("ca-key.pem", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"); },
       "x509: parse EC private key: "},
      {"cert block of garbage",
       [&] { write("ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); },
       "x509: parse certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kFiles) write(name, before_.at(name));
    c.damage();
    remove("key.pem");  // forces the CA to be loaded
    const auto damaged = snapshot(dir_);

    auto paths = EnsureLocalhostCert(dir_.path(), {}, false);
    ASSERT_FALSE(paths.ok());
    EXPECT_EQ(paths.error().text().substr(0, c.wantError.size()), c.wantError) << paths.error().text();
    EXPECT_EQ(snapshot(dir_), damaged) << "nothing repaired, nothing written";
  }
}

// A CA key that cannot sign for ca.pem is lost to us (a write cut short
// between the two CA files, or a pass phrase nobody will type): a new CA
// takes its place, with a new server certificate, and no prompt.
TEST_F(EnsureCertTest, CAWhoseKeyCannotSignIsReplaced) {
  const std::string otherKey = [] {
    testsupport::TempDir other;
    EXPECT_TRUE(EnsureLocalhostCert(other.path(), {}, false).ok());
    return fileBytes(other.file("ca-key.pem"));
  }();
  const PKeyPtr caKey = testing::readKeyFile(dir_.file("ca-key.pem"));
  const std::string passPhrase = "x";
  auto encrypted = [&](bool pkcs8) {
    BioPtr out(BIO_new(BIO_s_mem()));
    auto* kstr = reinterpret_cast<unsigned char*>(const_cast<char*>(passPhrase.data()));
    const int written =
        pkcs8 ? PEM_write_bio_PKCS8PrivateKey(out.get(), caKey.get(), EVP_aes_256_cbc(), passPhrase.data(), 1,
                                              nullptr, nullptr)
              : PEM_write_bio_PrivateKey_traditional(out.get(), caKey.get(), EVP_aes_256_cbc(), kstr, 1, nullptr,
                                                     nullptr);
    EXPECT_EQ(written, 1);
    char* text = nullptr;
    const long len = BIO_get_mem_data(out.get(), &text);
    return std::string(text, static_cast<std::size_t>(len));
  };
  struct Case {
    const char* name;
    std::string caKey;
    bool regenerate;
  };
  const Case cases[] = {
      {"key of another CA", otherKey, false},
      {"key of another CA, regenerate", otherKey, true},
      {"key encrypted in the PEM headers", encrypted(false), false},
      {"key as encrypted PKCS #8", encrypted(true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kFiles) write(name, before_.at(name));
    write("ca-key.pem", c.caKey);
    remove("key.pem");  // makes the call load the CA
    EXPECT_TRUE(CAKeyUnusable(dir_.file("ca.pem"), dir_.file("ca-key.pem")));

    auto paths = EnsureLocalhostCert(dir_.path(), {}, c.regenerate);
    ASSERT_TRUE(paths.ok()) << paths.error().text();
    const auto after = snapshot(dir_);
    EXPECT_NE(after.at("ca.pem"), before_.at("ca.pem"));
    EXPECT_NE(after.at("ca-key.pem"), c.caKey);
    EXPECT_FALSE(CAKeyUnusable(dir_.file("ca.pem"), dir_.file("ca-key.pem")));
    EXPECT_TRUE(verifies(dir_.file("ca.pem"), dir_.file("cert.pem")));
  }
  EXPECT_FALSE(CAKeyUnusable(dir_.file("ca.pem"), dir_.file("missing.pem"))) << "a missing file is not a lost key";
}

// Every call tidies the folder: the temporary files of writes killed before
// their rename go, and a folder of ours readable by others is closed.
TEST(EnsureCertDirTest, TidiesItsFolder) {
  testsupport::TempDir root;
  const std::string dir = root.file("tls");
  ASSERT_TRUE(EnsureLocalhostCert(dir, {}, false).ok());
  for (const char* name : {"cert.pem.tmp-123-0", "ca-key.pem.tmp-4-1", "key.pem.tmp-", "agent.log",
                           "cert.pem.bak", "notes.tmp-1", "xca.pem.tmp-1"}) {
    ASSERT_FALSE(base::writeFile(dir + "/" + name, "x", 0600));
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(EnsureLocalhostCert(dir, {}, false).ok());
  EXPECT_EQ(folderEntries(dir), (std::set<std::string>{"ca.pem", "ca-key.pem", "cert.pem", "key.pem", "agent.log",
                                                      "cert.pem.bak", "notes.tmp-1", "xca.pem.tmp-1"}));

  // A folder that others may write, or another user's, is refused
  // untouched: files could have been planted in it already.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    mode_t want;
    const char* refusal;  // "" when it is used
  };
  const Case cases[] = {
      {"ours, readable by others", 0755, ::geteuid(), 0700, ""},
      {"ours, already private", 0700, ::geteuid(), 0700, ""},
      {"ours, group may write", 0770, ::geteuid(), 0770, ": group or others may write to it (mode 0770)"},
      {"ours but sticky, shared by design", 01777, ::geteuid(), 01777, ": group or others may write to it (mode 1777)"},
      {"someone else's", 0755, ::geteuid() + 4242, 0755, ": owned by another user (uid "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && ::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
    testsupport::TempDir parent;
    const std::string tls = parent.file("tls");
    ASSERT_EQ(::mkdir(tls.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tls.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(tls.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    const auto made = EnsureLocalhostCert(tls, {}, false);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(made.ok()) << made.error().text();
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_TRUE(made.error().text().starts_with("tls dir " + tls + c.refusal)) << made.error().text();
      EXPECT_EQ(folderEntries(tls), std::set<std::string>{});
    }
    struct stat st{};
    ASSERT_EQ(::stat(tls.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

TEST_F(EnsureCertTest, CAFilesMayCarryOtherTextAndAnyLabel) {
  std::string key = before_.at("ca-key.pem");
  for (std::size_t at; (at = key.find("EC PRIVATE KEY")) != std::string::npos;) key.replace(at, 14, "SOME LABEL");
  write("ca-key.pem", "comment line\n" + key + "trailing text\n");
  write("ca.pem", "leading text\n" + before_.at("ca.pem") + before_.at("cert.pem"));
  remove("key.pem");
  auto paths = EnsureLocalhostCert(dir_.path(), {}, false);
  ASSERT_TRUE(paths.ok()) << paths.error().text();
  EXPECT_TRUE(verifies(dir_.file("ca.pem"), dir_.file("cert.pem")));
}

TEST_F(EnsureCertTest, FolderNamedCertPemFailsOnWriteAndLeavesNoTemporaryFile) {
  remove("cert.pem");
  fs::create_directory(dir_.file("cert.pem"));
  auto paths = EnsureLocalhostCert(dir_.path(), {}, false);
  ASSERT_FALSE(paths.ok());
  EXPECT_NE(paths.error().text().find("cert.pem"), std::string::npos) << paths.error().text();
  EXPECT_TRUE(fs::is_directory(dir_.file("cert.pem")));
  EXPECT_EQ(fileBytes(dir_.file("key.pem")), before_.at("key.pem")) << "key.pem comes after cert.pem";
  EXPECT_EQ(folderEntries(dir_.path()), (std::set<std::string>{"ca.pem", "ca-key.pem", "cert.pem", "key.pem"}));
}

TEST_F(EnsureCertTest, NonASCIINameFailsBeforeTheServerFilesAreWritten) {
  testsupport::TempDir fresh;
  auto paths = EnsureLocalhostCert(fresh.path(), {"pos.local", "caf\xC3\xA9.local"}, false);
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().text(), "x509: \"caf\xC3\xA9.local\" cannot be encoded as an IA5String");
  EXPECT_EQ(folderEntries(fresh.path()), (std::set<std::string>{"ca.pem", "ca-key.pem"}))
      << "the CA made in the same call stays";
}

TEST(EnsureCertDirTest, BlankDirectoryUsesTheDefaultFolder) {
  testsupport::TempDir appData;
  ScopedEnv env("AppData", appData.path());
  auto paths = EnsureLocalhostCert("   ", {}, false);
  ASSERT_TRUE(paths.ok()) << paths.error().text();
  EXPECT_EQ(paths->certFile, appData.path() + "/marvek-print-agent/cert.pem");
  EXPECT_EQ(paths->caFile, appData.path() + "/marvek-print-agent/ca.pem");
  EXPECT_TRUE(base::isRegularPath(paths->keyFile));
}

TEST(EnsureCertDirTest, BlankDirectoryWithoutConfigFolderFails) {
  ScopedEnv appData("AppData", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto paths = EnsureLocalhostCert("", {}, false);
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().text(), "%AppData% is not defined");
}

TEST(EnsureCertDirTest, DirectoryIsUsedExactlyAsGiven) {
  testsupport::TempDir work;
  const fs::path previous = fs::current_path();
  fs::current_path(work.path());
  auto paths = EnsureLocalhostCert(" lead", {}, false);
  fs::current_path(previous);
  ASSERT_TRUE(paths.ok()) << paths.error().text();
  EXPECT_EQ(paths->certFile, " lead/cert.pem") << "a relative folder gives relative paths";
  EXPECT_EQ(paths->keyFile, " lead/key.pem");
  EXPECT_EQ(paths->caFile, " lead/ca.pem");
  EXPECT_TRUE(base::isRegularPath(work.file(" lead/ca-key.pem")));
}

TEST(DefaultCertDirTest, EnvironmentRules) {
  testsupport::TempDir work;
  // The installer's folder: agent.log's folder under LOCALAPPDATA.
  const std::string installed = work.path() + "/local";
  const std::string installedDir = installed + "/marvek-print-agent";
  const std::string halfCA = work.path() + "/half";  // a CA certificate without its key
  std::filesystem::create_directories(installedDir);
  std::filesystem::create_directories(halfCA + "/marvek-print-agent");
  for (const char* name : {"ca.pem", "ca-key.pem"}) std::ofstream(installedDir + "/" + name) << "x";
  std::ofstream(halfCA + "/marvek-print-agent/ca.pem") << "x";

  struct Case {
    const char* name;
    std::optional<std::string> localAppData, appData, xdg, home;
    std::string want;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"AppData wins", std::nullopt, "/roam", "/xdg", "/home/u", "/roam/marvek-print-agent", true},
      {"then XDG_CONFIG_HOME", std::nullopt, std::nullopt, "/xdg", "/home/u", "/xdg/marvek-print-agent", true},
      {"empty AppData counts as unset", std::nullopt, "", "/xdg", "/home/u", "/xdg/marvek-print-agent", true},
      {"then HOME/.config", std::nullopt, std::nullopt, std::nullopt, "/home/u", "/home/u/.config/marvek-print-agent",
       true},
      {"none known", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "%AppData% is not defined", false},
      {"all empty", "", "", "", "", "%AppData% is not defined", false},
      {"the installer's folder with its CA comes first", installed, "/roam", "/xdg", "/home/u", installedDir, true},
      {"and serves even without AppData", installed, std::nullopt, std::nullopt, std::nullopt, installedDir, true},
      {"a CA without its key is no CA", halfCA, "/roam", "/xdg", "/home/u", "/roam/marvek-print-agent", true},
      {"an empty installer folder is passed over", work.path() + "/none", "/roam", "/xdg", "/home/u",
       "/roam/marvek-print-agent", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv localAppData("LOCALAPPDATA", c.localAppData);
    ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    ScopedEnv appData("AppData", c.appData);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = DefaultCertDir();
    ASSERT_EQ(dir.ok(), c.ok);
    EXPECT_EQ(c.ok ? *dir : dir.error().text(), c.want);
  }
}

}  // namespace
}  // namespace printagent::tls
