// The protocol versions and suites a client can get.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "printagent/base/process.h"
#include "printagent/httpserver/echo_server_test.h"
#include "tests/support/https_client.h"
#include "tests/support/temp_dir.h"

namespace printagent::httpserver {
namespace {

TEST(TLSContext, AcceptsTLS12And13AndRefusesOlderVersions) {
  testsupport::TempDir dir;
  const SelfSignedCert cert(dir);
  EchoServer server({}, &cert);
  const struct {
    const char* name;
    int version;
    bool accepted;
  } cases[] = {
      {"TLS 1.0", TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpClient client(server.port(),
                                   {.caFile = cert.certFile, .minTlsVersion = c.version, .maxTlsVersion = c.version});
    auto res = client.request("GET", "/");
    EXPECT_EQ(res.ok(), c.accepted) << (res.ok() ? "answered" : res.error().text());
  }
}

TEST(TLSContext, TLS12OffersOnlyAEADSuites) {
  testsupport::TempDir dir;
  const SelfSignedCert cert(dir);
  EchoServer server({}, &cert);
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
    auto out = base::runCommand("openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                                            "-tls1_2", "-cipher", c.suite, "-CAfile", cert.certFile,
                                            "-verify_return_error", "-brief"});
    EXPECT_EQ(!out.error, c.accepted) << out.output;
  }
}

}  // namespace
}  // namespace printagent::httpserver
