// The running agent as its clients see it: HTTPS verified against the
// agent's own CA, the CORS layer, the routes' answers, and how it behaves
// next to a second agent or plain-HTTP callers.
#include <thread>

#include "agent_test_util.h"
#include "printagent/base/env.h"
#include "tests/support/cors.h"

namespace agenttest {
namespace {

using namespace std::chrono_literals;
using testsupport::expectCORS;
using testsupport::Headers;
using testsupport::HttpResponse;

const std::string kHealthBody = "{\"code\":1,\"data\":{\"name\":\"marvek-print\",\"ok\":true,\"platform\":\"" +
                                printagent::base::platformText() + "\",\"version\":\"1.0.0\"},\"message\":\"OK\"}\n";
const std::string kMethodNotAllowed = "{\"code\":0,\"data\":{\"error\":\"method_not_allowed\"},\"message\":\"method not allowed\"}\n";

using AgentServeTest = ServingAgentTest;

TEST_F(AgentServeTest, HealthAnswersExactBytes) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = client();
  for (const char* target : {"/health", "/health?x=1&y", "/health?"}) {
    SCOPED_TRACE(target);
    auto r = c->request("GET", target);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, kHealthBody);
    expectCORS(*r);
  }
}

TEST_F(AgentServeTest, PreflightOnAnyPathEchoesRequestedHeaders) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string target;
    Headers headers;
    std::string allowHeaders;
  };
  const std::vector<Case> cases = {
      {"/print", {{"Origin", "https://pos.example"}, {"Access-Control-Request-Headers", "content-type, x-shop"}},
       "content-type, x-shop"},
      {"/not/registered", {{"Access-Control-Request-Headers", "x-a,x-b"}, {"Access-Control-Request-Private-Network",
                                                                            "true"}},
       "x-a,x-b"},
      {"/health", {}, "Content-Type"},
      {"/nowhere", {{"Access-Control-Request-Headers", ""}}, "Content-Type"},
  };
  auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c->request("OPTIONS", k.target, k.headers);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->body, "");
    expectCORS(*r, k.allowHeaders);
  }
}

// The route table's answers over the wire; every route's rule is tested in
// memory.
TEST_F(AgentServeTest, WrongMethodAndUnknownPath) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/health", 405, kMethodNotAllowed},
      {"POST", "/nowhere?x=1", 404, "404 page not found\n"},
  };
  auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    auto r = c->request(k.method, k.target);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    if (k.status == 405) {
      EXPECT_EQ(r->header("Content-Type"), "application/json");
    }
    expectCORS(*r);
  }
}

TEST_F(AgentServeTest, PlainHTTPOnTheTLSPortGetsBadRequest) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto answer = testsupport::rawExchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << *answer;
  EXPECT_NE(answer->find("\r\n\r\nClient sent an HTTP request to an HTTPS server."), std::string::npos) << *answer;
  // The agent keeps serving TLS afterwards.
  auto r = client()->request("GET", "/health");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
}

// A second agent started by hand says why it stops, in its log and on its
// console, and never claims to listen.
TEST_F(AgentServeTest, SecondAgentOnTheSamePortFailsAndTheFirstKeepsServing) {
  ASSERT_NO_FATAL_FAILURE(start());
  AgentHome secondHome;
  AgentProcess second(secondHome, {"-port", std::to_string(port), "-tls-dir", secondHome.root() + "/tls"});
  ASSERT_EQ(second.waitExit(), 1) << second.describe();

  const auto messages = logMessages(secondHome);
  ASSERT_GE(messages.size(), 3u) << second.describe();
  for (const std::string& line : messages) {
    EXPECT_EQ(line.find(" listening on "), std::string::npos) << "claims to listen: " << line;
  }
  // The listen failure as it is, then what it means.
  const std::string another = "[marvek-print] another agent is already running: port " + std::to_string(port) +
                              " answers; this one exits";
  EXPECT_EQ(messages[messages.size() - 2].find("[marvek-print]"), std::string::npos) << second.describe();
  EXPECT_NE(messages[messages.size() - 2].find(std::to_string(port)), std::string::npos) << second.describe();
  EXPECT_EQ(messages.back(), another);
  EXPECT_EQ(second.err(), another + "\n");

  auto r = client()->request("GET", "/health");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, kHealthBody);
}

TEST(AgentPlainHTTPTest, TLSOffServesPlainHTTPWithWarning) {
  const std::vector<std::vector<std::string>> tlsOffForms = {{"-no-tls"}, {"-tls=false"}, {"-tls", "-no-tls"}};
  for (const std::vector<std::string>& tlsOff : tlsOffForms) {
    SCOPED_TRACE(tlsOff.front());
    AgentHome home;
    const int port = testsupport::freePort();
    std::vector<std::string> args = {"-port", std::to_string(port), "-tls-dir", home.root() + "/tls"};
    args.insert(args.end(), tlsOff.begin(), tlsOff.end());
    AgentProcess agent(home, args);
    ASSERT_TRUE(agent.waitHealthy(port, "")) << agent.describe();

    testsupport::HttpClient c(port);
    auto r = c.request("GET", "/health");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, kHealthBody);

    const auto messages = logMessages(home);
    ASSERT_EQ(messages.size(), 4u) << agent.describe();
    EXPECT_EQ(messages[2], std::string("[marvek-print] v") + kVersion + " listening on http://127.0.0.1:" +
                               std::to_string(port));
    EXPECT_EQ(messages[3],
              "[marvek-print] warning: plain HTTP cannot be used from HTTPS POS pages (mixed content)");
  }
}

}  // namespace
}  // namespace agenttest
