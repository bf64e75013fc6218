// CertMissingSANs and CertNotAfter on real, missing and damaged files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "printagent/base/files.h"
#include "printagent/tls/test_support.h"
#include "printagent/tls/tls.h"
#include "tests/support/temp_dir.h"

namespace printagent::tls {
namespace {

class CertCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto paths = EnsureLocalhostCert(dir_.path(), {"10.0.0.9", "pos.local"}, false);
    ASSERT_TRUE(paths.ok()) << paths.error().text();
    cert_ = paths->certFile;
  }
  std::string fileWith(const std::string& name, const std::string& bytes) {
    EXPECT_FALSE(base::writeFile(dir_.file(name), bytes, 0600));
    return dir_.file(name);
  }

  testsupport::TempDir dir_;
  std::string cert_;
};

TEST_F(CertCheckTest, CertMissingSANs) {
  const std::string noPEM = fileWith("random.pem", "q8$#@!random text without any block\n");
  const std::string badBlock =
      fileWith("bad.pem", "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  std::filesystem::create_directory(dir_.file("folder.pem"));
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> names;
    bool missing;
  };
  const Case cases[] = {
      {"missing file", dir_.file("absent.pem"), {"10.0.0.9"}, false},
      {"a folder counts as missing", dir_.file("folder.pem"), {"10.0.0.9"}, false},
      {"random text", noPEM, {}, true},
      {"block that is no certificate", badBlock, {}, true},
      {"empty list", cert_, {}, false},
      {"blank entries only", cert_, {"", "   "}, false},
      {"every name present", cert_, {"10.0.0.9", " pos.local ", "localhost", "127.0.0.1", "::1"}, false},
      {"IPv4-mapped form of a present address", cert_, {"::ffff:10.0.0.9"}, false},
      {"address missing", cert_, {"10.0.0.8"}, true},
      {"one missing among present ones", cert_, {"pos.local", "10.0.0.9", "printer"}, true},
      {"DNS names compare case-sensitively", cert_, {"POS.LOCAL"}, true},
      {"an address is not looked for among DNS names", cert_, {"::2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertMissingSANs(c.path, c.names), c.missing);
  }
}

TEST_F(CertCheckTest, CertificateWithoutTheAddressIsMissingIt) {
  testsupport::TempDir other;
  auto paths = EnsureLocalhostCert(other.path(), {}, false);
  ASSERT_TRUE(paths.ok());
  EXPECT_TRUE(CertMissingSANs(paths->certFile, {"10.0.0.9"}));
  EXPECT_FALSE(CertMissingSANs(paths->certFile, {"localhost", "0:0:0:0:0:0:0:1"}));
}

TEST_F(CertCheckTest, CertNotAfter) {
  const auto expected = std::chrono::system_clock::from_time_t(
      testing::toTimeT(X509_get0_notAfter(testing::readCertFile(cert_).get())));
  const std::string keyThenCert = fileWith("both.pem", testing::fileBytes(dir_.file("key.pem")) +
                                                           "between\n" + testing::fileBytes(cert_));
  for (const std::string& path : {cert_, keyThenCert}) {
    auto notAfter = CertNotAfter(path);
    ASSERT_TRUE(notAfter.ok()) << notAfter.error().text();
    EXPECT_EQ(*notAfter, expected) << path;
  }
  const auto in825Days = std::chrono::system_clock::now() + std::chrono::hours(24 * 825);
  EXPECT_LT(std::chrono::abs(expected - in825Days), std::chrono::minutes(5));

  const std::string noCert = fileWith("text.pem", "no certificate here\n");
  for (const std::string& path : {dir_.file("absent.pem"), noCert, dir_.file("key.pem")}) {
    auto notAfter = CertNotAfter(path);
    ASSERT_FALSE(notAfter.ok()) << path;
    EXPECT_FALSE(notAfter.error().text().empty());
  }
}

}  // namespace
}  // namespace printagent::tls
