// /client.js: the client library, byte for byte the repository's file, with
// the CORS headers of every route.
#include <gtest/gtest.h>

#include <string>

#include "printagent/base/files.h"
#include "printagent/app/server.h"
#include "tests/support/request.h"

namespace printagent::app {
namespace {

using testsupport::header;
using testsupport::makeRequest;

Response get(std::string_view method, std::string_view target, const std::vector<std::string>& allowed = {}) {
  return testsupport::serve(NewServer({.AllowedOrigins = allowed}), makeRequest(method, target, {{"Origin", "https://pos.example"}}));
}

TEST(ClientScript, IsTheRepositoryFileAsJavaScriptWithCORS) {
  auto file = base::readFile(MARVEK_CLIENT_SCRIPT);
  ASSERT_TRUE(file.ok()) << file.error().text();
  for (const char* target : {"/client.js", "/client.js?v=1.0.0"}) {
    SCOPED_TRACE(target);
    const Response w = get("GET", target);
    EXPECT_EQ(w.result_int(), 200u);
    EXPECT_TRUE(w.body() == *file) << "the served library differs from " << MARVEK_CLIENT_SCRIPT;
    EXPECT_EQ(header(w, "Content-Type"), "text/javascript");
    EXPECT_EQ(header(w, "Content-Length"), std::to_string(file->size()));
    EXPECT_EQ(header(w, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(w, "Access-Control-Allow-Private-Network"), "true");
  }
  // With an origin list, a listed page gets its origin back, as on every route.
  const Response listed = get("GET", "/client.js", {"https://pos.example"});
  EXPECT_EQ(listed.result_int(), 200u);
  EXPECT_EQ(header(listed, "Access-Control-Allow-Origin"), "https://pos.example");
}

}  // namespace
}  // namespace printagent::app
