// The suites a TLS 1.2 client can get: AEAD ones only.
#include <gtest/gtest.h>

#include "printagent/base/process.h"
#include "printagent/tls/tls.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace printagent {
namespace {

TEST(TLSContext, TLS12OffersOnlyAEADSuites) {
  testsupport::TempDir dir;
  auto certs = tls::EnsureLocalhostCert(dir.path(), {}, false);
  ASSERT_TRUE(certs.ok()) << certs.error().text();
  auto server = testsupport::TestServer::start({.Port = 0}, &*certs);
  ASSERT_TRUE(server.ok()) << server.error().text();

  const struct {
    const char* suite;
    bool accepted;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA256", false},  // CBC
      {"ECDHE-ECDSA-AES256-SHA", false},     // CBC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    auto out = base::runCommand("openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string((*server)->port()),
                                            "-tls1_2", "-cipher", c.suite, "-CAfile", certs->caFile,
                                            "-verify_return_error", "-brief"});
    EXPECT_EQ(!out.error, c.accepted) << out.output;
  }
}

}  // namespace
}  // namespace printagent
