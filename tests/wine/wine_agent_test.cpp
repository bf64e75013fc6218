// The cross-built Windows agent run under wine: its command line, HTTPS
// serving with the CA it made, printing to a network printer and through
// wine's spooler to a CUPS queue, and its logs at their Windows paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/base64.h"
#include "tests/support/ci.h"
#include "tests/support/fake_printer.h"
#include "tests/support/https_client.h"
#include "tests/support/private_cupsd.h"
#include "tests/support/temp_dir.h"
#include "tests/wine/wine_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakePrinter;
using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::readWhole;
using winetest::ChildProcess;
using winetest::WinePrefix;

WinePrefix* prefix = nullptr;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every byte value, several times over: a job that any text conversion
// on the way would change.
std::string allByteValues(int rounds) {
  std::string bytes;
  for (int r = 0; r < rounds; ++r) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  }
  return bytes;
}

std::string agentFolder(const std::string& windowsBase) { return windowsBase + "\\marvek-print-agent"; }
std::string caFile() { return prefix->unixPath(agentFolder(prefix->appData()) + "\\ca.pem"); }

testsupport::ClientOptions tlsOptions() {
  testsupport::ClientOptions options;
  options.caFile = caFile();
  options.timeout = 60s;
  return options;
}

// Sets the prefix up once for the whole program; without a Windows build the
// tests are skipped, except in CI, where they must run.
class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string why = missing();
    if (!why.empty()) {
      if (testsupport::requiredByCI()) FAIL() << why << " (CI=true: the wine tests must run)";
      std::printf("wine tests skipped: %s\n", why.c_str());
      GTEST_SKIP() << why;
    }
    try {
      prefix_ = std::make_unique<WinePrefix>(MARVEK_WINE_PREFIX_DIR);
    } catch (const std::exception& e) {
      FAIL() << "cannot make a wine prefix: " << e.what();
    }
    prefix = prefix_.get();
  }
  void TearDown() override {
    prefix = nullptr;
    prefix_.reset();
  }

 private:
  static std::string missing() {
    const std::string exe = winetest::windowsAgentPath();
    if (!std::filesystem::exists(exe)) return exe + " is missing (build it with scripts/build-windows)";
    if (std::system("command -v wine >/dev/null 2>&1") != 0) return "wine is not installed";
    return "";
  }
  std::unique_ptr<WinePrefix> prefix_;
};

// One agent under wine, serving HTTPS on a free loopback port.
class WineAgent {
 public:
  explicit WineAgent(std::vector<std::string> extraArgs = {}) : port_(testsupport::freePort()) {
    std::vector<std::string> args = {"-port", std::to_string(port_)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(winetest::wineCommand(winetest::windowsAgentPath(), args),
                                              prefix->scratch());
  }

  int port() const { return port_; }
  ChildProcess& process() { return *process_; }

  // Waits until /health answers 200 over TLS checked against the agent's CA.
  bool waitHealthy(std::chrono::seconds timeout = winetest::kWineTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_->running() && std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(caFile())) {
        HttpClient client(port_, tlsOptions());
        auto response = client.request("GET", "/health");
        if (response.ok() && response->status == 200) return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  HttpResponse request(std::string_view method, std::string_view target, const testsupport::Headers& headers = {},
                       std::string_view body = {}) {
    HttpClient client(port_, tlsOptions());
    auto response = client.request(method, target, headers, body);
    EXPECT_TRUE(response.ok()) << method << " " << target << ": " << response.error().text();
    return response.ok() ? *response : HttpResponse{};
  }

  HttpResponse postJson(std::string_view target, const json& body) {
    return request("POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }

  std::string describe() const { return process_->describe() + "\nagent.log:\n" + agentLog(); }
  static std::string agentLog() {
    return readWhole(prefix->unixPath(agentFolder(prefix->localAppData()) + "\\agent.log"));
  }

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

json bodyOf(const HttpResponse& response) {
  json body = json::parse(response.body, nullptr, false);
  EXPECT_FALSE(body.is_discarded()) << "not JSON: " << response.body;
  return body;
}

TEST(WineCommandLine, VersionAndUnknownFlag) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;                // exact standard output
    std::vector<std::string> err;  // texts standard error must contain
  };
  const std::vector<Case> cases = {
      {{"-version"}, 0, "marvek-print 1.0.0 (windows/amd64)\n", {}},
      {{"-no-such-flag"}, 2, "", {"flag provided but not defined: -no-such-flag", "Usage of ", "  -port int"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const winetest::RunResult run =
        winetest::run(winetest::wineCommand(winetest::windowsAgentPath(), c.args), prefix->scratch());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    for (const std::string& text : c.err) EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << "line feeds only, as on every platform";
  }
}

class WineServingAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent = new WineAgent();
    if (!agent->waitHealthy()) {
      failure = "the agent did not serve /health under wine:\n" + agent->describe();
    }
  }
  static void TearDownTestSuite() {
    delete agent;
    agent = nullptr;
  }
  void SetUp() override {
    if (!failure.empty()) GTEST_FAIL() << failure;
  }

  static inline WineAgent* agent = nullptr;
  static inline std::string failure;
};

TEST_F(WineServingAgent, HealthOverTlsVerifiedAgainstItsOwnCA) {
  const HttpResponse response = agent->request("GET", "/health");
  EXPECT_EQ(response.status, 200);
  const json body = bodyOf(response);
  EXPECT_EQ(body.value("code", -1), 1);
  const json data = body.value("data", json::object());
  EXPECT_EQ(data.value("platform", ""), "windows/amd64");
  EXPECT_EQ(data.value("version", ""), "1.0.0");
  EXPECT_EQ(data.value("ok", false), true);
}

TEST_F(WineServingAgent, AnswersThePrivateNetworkPreflight) {
  const HttpResponse response = agent->request("OPTIONS", "/print",
                                               {{"Origin", "https://pos.example"},
                                                {"Access-Control-Request-Method", "POST"},
                                                {"Access-Control-Request-Headers", "content-type"},
                                                {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(response.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "content-type");
}

TEST_F(WineServingAgent, NetworkJobReachesThePrinterByteForByte) {
  auto printer = FakePrinter::recording();
  const std::string job = allByteValues(64);
  const HttpResponse response = agent->postJson(
      "/print", {{"conn_type", "lan"}, {"address", "127.0.0.1"}, {"port", printer->port()}, {"data_base64", testsupport::base64Encode(job)}});
  EXPECT_EQ(response.status, 200) << response.body;
  const auto received = printer->waitForJob(0, 60s);
  ASSERT_TRUE(received.has_value()) << "no job arrived";
  EXPECT_TRUE(*received == job) << "received " << received->size() << " bytes, sent " << job.size();
}

TEST_F(WineServingAgent, PrintersListsWhatWinesSpoolerHas) {
  const HttpResponse response = agent->request("GET", "/printers");
  EXPECT_EQ(response.status, 200) << response.body;
  const json body = bodyOf(response);
  EXPECT_EQ(body.value("code", -1), 1);
  EXPECT_TRUE(body.value("data", json::object()).value("printers", json()).is_array()) << response.body;
}

TEST_F(WineServingAgent, UnknownSpoolerPrinterGivesTheSystemsText) {
  const HttpResponse response = agent->postJson(
      "/print", {{"conn_type", "usb"}, {"printer_name", "No Such Printer 7"}, {"data_base64", testsupport::base64Encode("\x1b@x")}});
  EXPECT_EQ(response.status, 400);
  const json body = bodyOf(response);
  EXPECT_EQ(body.value("code", -1), 0);
  const std::string message = body.value("message", "");
  const std::string prefixText = "open printer: ";
  ASSERT_EQ(message.rfind(prefixText, 0), 0u) << message;
  EXPECT_GT(message.size(), prefixText.size() + 3) << message;
  EXPECT_EQ(message.find("winapi error #"), std::string::npos) << "no system text: " << message;
}

// A figure, not a check: the cost of a request on a new connection
// (TCP connect, TLS handshake, request) through wine's sockets.
TEST_F(WineServingAgent, NewConnectionHealthLatency) {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = agent->request("GET", "/health");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(response.status, 200);
  }
  std::printf("new-connection GET /health under wine (ms):");
  for (double m : ms) std::printf(" %.1f", m);
  std::printf("\n");
}

TEST_F(WineServingAgent, LogsAtTheirWindowsPathsInTheirFormats) {
  const std::string logPath = agentFolder(prefix->localAppData()) + "\\agent.log";
  const std::string log = WineAgent::agentLog();
  ASSERT_FALSE(log.empty()) << "no agent log at " << prefix->unixPath(logPath);
  EXPECT_EQ(log.find('\r'), std::string::npos) << "agent log lines end in a line feed alone";
  const std::regex logLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+)");
  for (const std::string& line : lines(log)) EXPECT_TRUE(std::regex_match(line, logLine)) << line;
  EXPECT_NE(log.find("[marvek-print] logging to " + logPath), std::string::npos) << log;
  EXPECT_NE(log.find("listening on https://127.0.0.1:" + std::to_string(agent->port())), std::string::npos) << log;

  const std::string bootPath = prefix->unixPath(prefix->temp() + "\\marvek-print-boot.log");
  const std::string boot = readWhole(bootPath);
  ASSERT_FALSE(boot.empty()) << "no boot log at " << bootPath;
  EXPECT_EQ(boot.find('\r'), std::string::npos);
  const std::regex bootLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} main entered)");
  for (const std::string& line : lines(boot)) EXPECT_TRUE(std::regex_match(line, bootLine)) << line;
}

// Wine's spooler hands printers to CUPS: a raw queue to a fake network
// printer stands in for a receipt printer installed in Windows.
TEST(WineSpooler, RawJobThroughACupsQueueArrivesByteForByte) {
  testsupport::PrivateCupsd cupsd;
  if (const std::string why = cupsd.start(); !why.empty()) {
    if (testsupport::requiredByCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto printer = FakePrinter::recording();
  const std::string queue = "MarvekWineReceipts";
  const std::string added = cupsd.addRawQueue(queue, "socket://127.0.0.1:" + std::to_string(printer->port()));
  ASSERT_EQ(added, "");

  // Wine reads the CUPS queues when a process first uses its spooler, so
  // the agent starts after the queue exists (CUPS_SERVER is inherited).
  WineAgent agent;
  ASSERT_TRUE(agent.waitHealthy()) << agent.describe();

  const HttpResponse list = agent.request("GET", "/printers");
  EXPECT_EQ(list.status, 200);
  const json printers = bodyOf(list).value("data", json::object()).value("printers", json::array());
  EXPECT_NE(std::find(printers.begin(), printers.end(), queue), printers.end()) << list.body;

  const std::string job = allByteValues(16);
  const HttpResponse printed = agent.postJson(
      "/print", {{"conn_type", "usb"}, {"printer_name", "  " + queue + " "}, {"data_base64", testsupport::base64Encode(job)}});
  EXPECT_EQ(printed.status, 200) << printed.body;
  const auto received = printer->waitForJob(0, 90s);
  ASSERT_TRUE(received.has_value()) << "no job reached the printer\n" << cupsd.errorLog();
  EXPECT_TRUE(*received == job) << "received " << received->size() << " bytes, sent " << job.size();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WineEnvironment);
  return RUN_ALL_TESTS();
}
