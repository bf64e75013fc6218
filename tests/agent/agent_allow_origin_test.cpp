// -allow-origin reaches the CORS layer of the running agent.
#include <algorithm>

#include "agent_test_util.h"

namespace agenttest {
namespace {

using AgentAllowOriginTest = ServingAgentTest;

// The cases and the retry after them all talk to the one agent started here, so its log gathers
// every refusal the test causes. That is what lets the count at the end tell one log line per
// origin from one per request.
TEST_F(AgentAllowOriginTest, OnlyListedOriginsAreServed) {
  ASSERT_NO_FATAL_FAILURE(start({"-allow-origin", " https://pos.example , https://admin.example/"}));
  auto c = client();
  const struct {
    const char* origin;  // null: none
    int status;
    const char* allowOrigin;
  } cases[] = {
      {"https://admin.example", 200, "https://admin.example"},
      {"https://evil.example", 403, "https://evil.example"},  // named, so the page can read why
      {nullptr, 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.origin ? k.origin : "no origin");
    testsupport::Headers headers;
    // A null origin leaves the header out altogether, as a client that is not a web page would.
    if (k.origin) headers.emplace_back("Origin", k.origin);
    auto r = c->request("GET", "/health", headers);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), k.allowOrigin);
    if (k.status == 403) {
      EXPECT_EQ(r->body, "{\"code\":0,\"data\":{\"error\":\"origin_not_allowed\"},\"message\":\"origin not allowed\"}\n");
      EXPECT_EQ(r->header("Vary"), "Origin");
    }
  }
  // The refusal reaches agent.log once, however often the page retries.
  auto again = c->request("GET", "/health", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->status, 403);
  // Two requests from evil.example have been refused by now, one from the table and one above, yet
  // the count must be 1.
  const auto messages = logMessages(home);
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "[cors] refused origin https://evil.example (allowed: https://pos.example, https://admin.example)"),
            1);
}

}  // namespace
}  // namespace agenttest
