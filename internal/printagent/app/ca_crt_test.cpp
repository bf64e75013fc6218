// /ca.crt: the CA of ca.pem in DER, for tablets, beside the unchanged /ca.pem.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "printagent/base/files.h"
#include "printagent/app/server.h"
#include "printagent/tls/tls.h"
#include "tests/support/child_process.h"
#include "tests/support/request.h"
#include "tests/support/temp_dir.h"

namespace printagent::app {
namespace {

using testsupport::header;
using testsupport::makeRequest;

// Every Access-Control-* header of an answer, in order.
std::string corsHeaders(const Response& w) {
  std::string out;
  for (const auto& field : w) {
    const std::string name(field.name_string());
    // The comparison is case-sensitive, so a header counts only in this exact spelling. Joining
    // name and value into one string lets a single comparison catch a missing, extra, reordered or
    // changed header.
    if (name.starts_with("Access-Control-")) out += name + ": " + std::string(field.value()) + "\n";
  }
  return out;
}

Response get(const testsupport::TempDir& dir, std::string_view method, std::string_view target) {
  // Each call builds a new server, so no answer can come from state kept by an earlier one. The
  // allow-list stays empty, which admits the Origin sent here.
  return testsupport::serve(NewServer(Config{.CertDir = dir.path()}), makeRequest(method, target, {{"Origin", "https://pos.example"}}));
}

class CACrt : public ::testing::Test {
 protected:
  // The qualifier is needed: inside the class, a plain get would find this member and hide the
  // free function.
  Response get(std::string_view method, std::string_view target) const { return app::get(dir, method, target); }
  testsupport::TempDir dir;
};

TEST_F(CACrt, IsTheDERThatOpenSSLMakesOfCaPem) {
  ASSERT_TRUE(tls::EnsureLocalhostCert(dir.path(), {"127.0.0.1"}, false).ok());
  // The openssl program makes the reference copy, so the expected bytes do not come from the code
  // under test.
  testsupport::ChildProcess openssl(
      {"openssl", "x509", "-in", dir.file("ca.pem"), "-outform", "DER", "-out", dir.file("ca.der")}, dir.path());
  ASSERT_EQ(openssl.waitExit(std::chrono::seconds(30)), 0) << openssl.describe();
  auto want = base::readFile(dir.file("ca.der"));
  ASSERT_TRUE(want.ok());
  auto pem = base::readFile(dir.file("ca.pem"));
  ASSERT_TRUE(pem.ok());

  // The query must not keep the path from matching its route.
  const Response crt = get("GET", "/ca.crt?x=1");
  EXPECT_EQ(crt.result_int(), 200u);
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two binary
  // bodies.
  EXPECT_TRUE(crt.body() == *want) << "DER differs from openssl's";
  EXPECT_EQ(header(crt, "Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(header(crt, "Content-Disposition"), "attachment; filename=\"marvek-print-agent-ca.crt\"");
  EXPECT_EQ(header(crt, "Content-Length"), std::to_string(want->size()));

  // /ca.pem beside it stays the file, and both carry the same CORS headers.
  const Response caPem = get("GET", "/ca.pem");
  EXPECT_EQ(caPem.body(), *pem);
  EXPECT_EQ(header(caPem, "Content-Type"), "application/x-pem-file");
  // Without this check, two answers that both lack CORS headers would pass the comparison below.
  EXPECT_NE(corsHeaders(crt), "");
  EXPECT_EQ(corsHeaders(crt), corsHeaders(caPem));
}

TEST_F(CACrt, AnswersFailuresAsCaPemDoes) {
  const struct {
    const char* name;
    const char* method;
    std::string file;  // ca.pem's content; "/" makes it a folder; empty leaves it missing
  } cases[] = {
      {"missing", "GET", ""},
      {"a folder", "GET", "/"},
      {"POST", "POST", ""},
      {"HEAD", "HEAD", ""},
      {"PUT with a file", "PUT", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's folder, so each case starts with no ca.pem of an earlier one.
    testsupport::TempDir dir;
    if (c.file == "/") {
      // The call returns an error that tests false on success, hence ASSERT_FALSE.
      ASSERT_FALSE(base::makeDirs(dir.file("ca.pem"), 0755));
    } else if (!c.file.empty()) {
      ASSERT_FALSE(base::writeFile(dir.file("ca.pem"), c.file, 0644));
    }
    const Response crt = app::get(dir, c.method, "/ca.crt");
    const Response caPem = app::get(dir, c.method, "/ca.pem");
    // Equality alone would also hold if both routes wrongly succeeded. The PUT case has a file in
    // place, so there a missing ca.pem cannot be the reason for the failure.
    EXPECT_GE(crt.result_int(), 400u);
    EXPECT_EQ(crt.result_int(), caPem.result_int());
    EXPECT_EQ(crt.body(), caPem.body());
    EXPECT_EQ(header(crt, "Content-Type"), header(caPem, "Content-Type"));
    EXPECT_EQ(corsHeaders(crt), corsHeaders(caPem));
  }
}

TEST_F(CACrt, ACaPemWithoutACertificateIs404) {
  // /ca.pem hands such a file out as it is; there is no DER to give.
  ASSERT_FALSE(base::writeFile(dir.file("ca.pem"), "not a certificate\n", 0644));
  const Response crt = get("GET", "/ca.crt");
  EXPECT_EQ(crt.result_int(), 404u);
  // Pins the whole envelope, closing newline included. The message names ca.pem because /ca.crt is
  // made from that file.
  EXPECT_EQ(crt.body(), "{\"code\":0,\"data\":{\"error\":\"not_found\"},\"message\":\"ca.pem not found\"}\n");
  EXPECT_EQ(get("GET", "/ca.pem").body(), "not a certificate\n");
}

}  // namespace
}  // namespace printagent::app
