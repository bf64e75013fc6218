// The cross-built Windows agent run under wine: its command line, HTTPS
// serving with the CA it made, printing to a network printer and through
// wine's spooler to a CUPS queue, and its logs at their Windows paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "tests/support/base64.h"
#include "tests/support/ci.h"
#include "tests/support/fake_printer.h"
#include "tests/support/https_client.h"
#include "tests/support/lines.h"
#include "tests/support/network_namespace.h"
#include "tests/support/private_cupsd.h"
#include "tests/support/temp_dir.h"
#include "tests/wine/wine_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakePrinter;
using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::lines;
using testsupport::readWhole;
using winetest::ChildProcess;
using winetest::WinePrefix;

WinePrefix* prefix = nullptr;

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

testsupport::ClientOptions tlsOptions(const std::string& ca = caFile()) {
  testsupport::ClientOptions options;
  options.caFile = ca;
  options.timeout = 60s;
  return options;
}

// Sets the prefix up once for the whole program; without a Windows build the
// tests are skipped, except in CI, where they must run.
class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const std::string why = winetest::missingForWine({winetest::windowsAgentPath()}); !why.empty()) {
      return testsupport::skipProgramOrFail("wine", why);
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
  std::unique_ptr<WinePrefix> prefix_;
};

// This process's environment with some variables set to other values.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const std::string& o) { return o.rfind(name + "=", 0) == 0; });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

bool healthyOn(int port, const std::string& ca = caFile());

// One agent under wine, serving HTTPS on a free loopback port.
class WineAgent {
 public:
  // env: variables to set for this agent only ("NAME=value").
  explicit WineAgent(std::vector<std::string> extraArgs = {}, std::vector<std::string> env = {})
      : port_(testsupport::freePort()) {
    std::vector<std::string> args = {"-port", std::to_string(port_)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(winetest::wineCommand(winetest::windowsAgentPath(), args),
                                              prefix->scratch(),
                                              env.empty() ? std::nullopt : std::optional(environmentWith(env)));
  }

  int port() const { return port_; }
  ChildProcess& process() { return *process_; }

  // Waits until /health answers 200 over TLS checked against the agent's CA.
  bool waitHealthy(std::chrono::seconds timeout = winetest::kWineTimeout, const std::string& ca = caFile()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_->running() && std::chrono::steady_clock::now() < deadline) {
      if (healthyOn(port_, ca)) return true;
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

bool healthyOn(int port, const std::string& ca) {
  if (!std::filesystem::exists(ca)) return false;
  HttpClient client(port, tlsOptions(ca));
  auto response = client.request("GET", "/health");
  return response.ok() && response->status == 200;
}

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

// Windows' own address parser takes each of these for an IPv4 address; the
// certificate names must treat them as DNS names, as on every platform.
TEST(WineCertificateNames, AddressLookalikesAreDNSNames) {
  const std::vector<std::string> lookalikes = {"01.2.3.4", "1.2.3", "127.1", "0x7f.0.0.1", "1.2.3.4:80"};
  std::string extraNames;
  for (const std::string& name : lookalikes) extraNames += (extraNames.empty() ? "" : ",") + name;
  const std::string tlsDir = "C:\\lookalike-tls";
  // -install-cert without TLS makes the certificates and exits at once.
  const winetest::RunResult run = winetest::run(
      winetest::wineCommand(winetest::windowsAgentPath(),
                            {"-tls-dir", tlsDir, "-tls-san", extraNames, "-no-tls", "-install-cert"}),
      prefix->scratch());
  ASSERT_EQ(run.status, 1) << run.err;
  const winetest::RunResult san = winetest::run(
      {"openssl", "x509", "-in", prefix->unixPath(tlsDir + "\\cert.pem"), "-noout", "-ext", "subjectAltName"},
      prefix->scratch());
  ASSERT_EQ(san.status, 0) << san.err;
  std::vector<std::string> entries;
  std::string list = san.out.substr(san.out.find('\n') + 1);  // after "X509v3 Subject Alternative Name:"
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    entry.erase(0, entry.find_first_not_of(" \n"));
    entry.erase(entry.find_last_not_of(" \n") + 1);
    entries.push_back(entry);
    start = end + 1;
  }
  for (const std::string& name : lookalikes) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "DNS:" + name), entries.end()) << san.out;
  }
  // No address came of them: only the fixed ones.
  std::vector<std::string> addresses;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(addresses),
               [](const std::string& e) { return e.rfind("IP Address:", 0) == 0; });
  EXPECT_EQ(addresses, (std::vector<std::string>{"IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1"})) << san.out;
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
  const auto received = printer->awaitJob(0, 60s);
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
  // Standard output is a pipe here, and wine gives no process count for it.
  EXPECT_NE(log.find("[marvek-print] console kept: the system gave no process count"), std::string::npos) << log;

  const std::string bootPath = prefix->unixPath(prefix->temp() + "\\marvek-print-boot.log");
  const std::string boot = readWhole(bootPath);
  ASSERT_FALSE(boot.empty()) << "no boot log at " << bootPath;
  EXPECT_EQ(boot.find('\r'), std::string::npos);
  const std::regex bootLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} main entered)");
  for (const std::string& line : lines(boot)) EXPECT_TRUE(std::regex_match(line, bootLine)) << line;
}

// A Linux path as wine's drive Z shows it.
std::string driveZ(const std::string& unixPath) {
  std::string path = "Z:" + std::filesystem::absolute(unixPath).string();
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The new lines of a growing text since a size taken earlier.
std::string since(const std::string& text, std::size_t offset) {
  return offset <= text.size() ? text.substr(offset) : text;
}

// The logon task runs a script that starts the agent with "start /B" and
// exits; the agent then is the console's only process and lets it go, so no
// window stays open for a cashier to close. Typed into a prompt, it shares
// the console with the shell and keeps it. Wine counts a console's processes
// only when it is a terminal, so each start runs in a pseudo-terminal of
// script(1); with standard output a pipe it gets no count and keeps it.
TEST(WineConsole, ReleasedWhenTheAgentIsAlone) {
  const int port = testsupport::freePort();
  const std::string exe = driveZ(winetest::windowsAgentPath());
  const std::string args = " -port " + std::to_string(port);
  const std::string script = prefix->scratch() + "/start-agent.cmd";
  std::ofstream(script) << "@echo off\r\nstart \"\" /B \"" << exe << "\"" << args << "\r\n";
  struct Case {
    std::string name;
    std::string shell;  // what script(1) runs in its terminal
    std::string wantLine;
  };
  const Case cases[] = {
      // The terminal stays open after cmd exits, as the console would: its
      // hang-up would end the agent, which is no Windows behaviour.
      {"started by a script that exits", "wine cmd /c '" + driveZ(script) + "'; exec sleep 600",
       R"(\[marvek-print\] console released: no other process was using it)"},
      // Wine counts its own helper besides cmd and the agent.
      {"typed into a prompt", "wine cmd /c '" + exe + "'" + args,
       R"(\[marvek-print\] console kept: ([2-9]|\d\d+) processes share it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logStart = WineAgent::agentLog().size();
    ChildProcess session({"script", "-qfec", c.shell, "/dev/null"}, prefix->scratch());

    std::string newLog;
    const auto deadline = std::chrono::steady_clock::now() + winetest::kWineTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      newLog = since(WineAgent::agentLog(), logStart);
      if (newLog.find("[marvek-print] console ") != std::string::npos) break;
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(std::regex_search(newLog, std::regex(c.wantLine))) << newLog << session.describe();
    EXPECT_TRUE(healthyOn(port)) << "the agent stopped serving\n" << newLog;

    winetest::run({"wine", "taskkill", "/f", "/im", "marvek-print.exe"}, prefix->scratch());
    session.kill();
  }
}

// The Linux process wine runs for the agent that serves on port under the
// watchdog: of the two with the same command line, the one started last
// (wine keeps the Windows environment out of /proc).
pid_t servingAgentPid(int port) {
  pid_t newest = 0;
  unsigned long long newestStart = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = readWhole(entry.path().string() + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find("marvek-print.exe") == std::string::npos ||
        command.find("-port " + std::to_string(port)) == std::string::npos) {
      continue;
    }
    const std::string stat = readWhole(entry.path().string() + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    const unsigned long long start = std::stoull(field);
    if (start >= newestStart) {
      newestStart = start;
      newest = static_cast<pid_t>(std::stoi(name));
    }
  }
  return newest;
}

// Jobs as a shop sends them: each on a connection of its own, so each ends
// a connection thread of the agent. The Windows agent once died under wine
// some 0.6 s after such a job ended (a thread-local I/O context torn down at
// thread exit); the test asks the agent to be alive, unrestarted, after.
TEST(WineLanJobs, FreshConnectionsAndTestReceiptsLeaveTheAgentServing) {
  WineAgent agent({"-bind", "0.0.0.0"});
  ASSERT_TRUE(agent.waitHealthy()) << agent.describe();
  auto printer = FakePrinter::recording();
  const std::string job(1024, 'J');
  constexpr int kJobs = 50;
  for (int i = 0; i < kJobs; ++i) {
    const HttpResponse response = agent.postJson(
        "/print",
        {{"conn_type", "lan"}, {"address", "127.0.0.1"}, {"port", printer->port()}, {"data_base64", testsupport::base64Encode(job)}});
    ASSERT_EQ(response.status, 200) << "job " << i << ": " << response.body << "\n" << agent.describe();
  }
  // Shop names with letters outside ASCII, in both paper widths.
  const std::string shops[] = {"Cafe J\xc3\xb6rg \xe6\x9d\x8e\xe8\xae\xb0", "\xe6\x9d\x8e\xe8\xae\xb0\xe9\x9d\xa2\xe9\xa6\x86",
                               "Caf\xc3\xa9 & Cr\xc3\xaa" "pe", "B\xc3\xa4" "ckerei M\xc3\xbc" "ller", "\xe3\x81\x99\xe3\x81\x97 Bar"};
  constexpr int kReceipts = 10;
  for (int i = 0; i < kReceipts; ++i) {
    const std::string& shop = shops[i % std::size(shops)];
    const HttpResponse response =
        agent.postJson("/print/test", {{"conn_type", "lan"}, {"address", "127.0.0.1"}, {"port", printer->port()},
                                       {"paper_width", i % 2 == 0 ? 80 : 58}, {"shop_name", shop}});
    ASSERT_EQ(response.status, 200) << "receipt " << i << ": " << response.body << "\n" << agent.describe();
  }
  ASSERT_TRUE(printer->awaitConnections(kJobs + kReceipts, 60000ms)) << printer->connectionCount();
  // Past the moment the crash came, with every connection thread ended.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(healthyOn(agent.port())) << agent.describe();
  EXPECT_TRUE(agent.process().running()) << agent.describe();
  const std::string log = WineAgent::agentLog();
  EXPECT_EQ(log.find("watchdog: the agent process ended"), std::string::npos) << "the agent died and was restarted:\n"
                                                                              << log;
  EXPECT_EQ(printer->jobs().front(), job);
}

// The watchdog under wine: the serving agent killed from outside (as a crash
// ends it) answers again within the stated time.
TEST(WineWatchdog, AKilledAgentAnswersAgain) {
  WineAgent agent;
  ASSERT_TRUE(agent.waitHealthy()) << agent.describe();
  const pid_t serving = servingAgentPid(agent.port());
  ASSERT_GT(serving, 0) << "no serving agent found";
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(serving, SIGKILL), 0);
  // 1 s of pause, then a start under wine on a busy machine.
  constexpr auto kBackWithin = 30s;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() - killed < kBackWithin) {
    std::this_thread::sleep_for(200ms);
    back = healthyOn(agent.port());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  std::printf("under wine the agent answered again %lld ms after the kill\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(back) << agent.describe();
  EXPECT_NE(WineAgent::agentLog().find("watchdog: the agent process ended"), std::string::npos);
  EXPECT_NE(servingAgentPid(agent.port()), serving);
}

// A job kept for a printer that is off survives the agent's end: killed
// with the job in its spool under LOCALAPPDATA, the next agent prints it
// once the printer is on, and a page's retry with the same Idempotency-Key
// gets the kept job back, not a second ticket.
TEST(WineKeptJobs, SurviveARestartAndPrintOnce) {
  const std::vector<std::string> unwatched = {"MARVEK_AGENT_WATCHDOG=off"};  // the kill ends the agent for good
  std::optional<testsupport::RefusingPort> off(std::in_place);
  const int printerPort = off->port();
  const std::string ticket = allByteValues(2);
  const json job = {{"conn_type", "lan"}, {"address", "127.0.0.1"}, {"port", printerPort}, {"queue_seconds", 600},
                    {"data_base64", testsupport::base64Encode(ticket)}};
  const testsupport::Headers headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", "wine-kept-1"}};
  std::string jobId;
  {
    WineAgent agent({}, unwatched);
    ASSERT_TRUE(agent.waitHealthy()) << agent.describe();
    const HttpResponse kept = agent.request("POST", "/print", headers, job.dump());
    ASSERT_EQ(kept.status, 202) << kept.body << "\n" << agent.describe();
    jobId = bodyOf(kept)["data"]["job_id"].get<std::string>();
    const std::string file =
        prefix->unixPath(agentFolder(prefix->localAppData()) + "\\spool\\" + jobId + ".job");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    agent.process().kill();
  }
  off.reset();
  auto printer = FakePrinter::recordingOn("127.0.0.1", printerPort);
  ASSERT_NE(printer, nullptr) << "port " << printerPort << " was taken meanwhile";

  WineAgent agent({}, unwatched);
  ASSERT_TRUE(agent.waitHealthy()) << agent.describe();
  ASSERT_TRUE(printer->awaitConnections(1, 60000ms)) << agent.describe();
  ASSERT_TRUE(printer->awaitJob(0, 60000ms).has_value());
  EXPECT_EQ(printer->jobs().front(), ticket);
  const HttpResponse retry = agent.request("POST", "/print", headers, job.dump());
  EXPECT_EQ(retry.status, 202) << retry.body;
  EXPECT_EQ(bodyOf(retry)["data"]["job_id"], jobId);

  json state;
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    state = bodyOf(agent.request("GET", "/jobs?id=" + jobId))["data"]["state"];
    if (state == "printed") break;
  }
  EXPECT_EQ(state, "printed") << agent.describe();
  std::this_thread::sleep_for(2s);  // time for a second ticket, if one were coming
  EXPECT_EQ(printer->connectionCount(), 1u) << agent.describe();
  EXPECT_NE(WineAgent::agentLog().find(": 1 kept jobs"), std::string::npos) << WineAgent::agentLog();
  const auto left = std::filesystem::directory_iterator(prefix->unixPath(agentFolder(prefix->localAppData()) + "\\spool"));
  EXPECT_EQ(std::distance(left, std::filesystem::directory_iterator()), 0) << "the printed job's file is still there";
}

// Started by hand without -tls-dir, the agent serves the CA the installer
// made beside agent.log, not a new one in %AppData%.
TEST(WineManualStart, ServesTheInstallersCA) {
  const std::string installerDir = agentFolder(prefix->localAppData());
  const std::string installerCA = prefix->unixPath(installerDir + "\\ca.pem");
  const winetest::RunResult made = winetest::run(
      winetest::wineCommand(winetest::windowsAgentPath(), {"-tls-dir", installerDir, "-no-tls", "-install-cert"}),
      prefix->scratch());
  ASSERT_EQ(made.status, 1) << made.err;
  const std::string before = readWhole(installerCA);
  ASSERT_FALSE(before.empty());
  const std::string roamingCA = readWhole(caFile());
  {
    WineAgent agent;
    EXPECT_TRUE(agent.waitHealthy(winetest::kWineTimeout, installerCA)) << agent.describe();
    EXPECT_EQ(readWhole(installerCA), before);
    EXPECT_EQ(readWhole(caFile()), roamingCA) << "the roaming folder was touched";
  }
  // The other tests start agents without -tls-dir on the roaming folder.
  for (const char* name : {"ca.pem", "ca-key.pem", "cert.pem", "key.pem"}) {
    std::filesystem::remove(prefix->unixPath(installerDir + "\\" + name));
  }
}

// A Linux locale for wine, made once into a folder of the build tree (no
// root needed); empty on success, else why it could not be made.
std::string makeLocale(const std::string& name, const std::string& dir) {
  if (std::filesystem::exists(dir + "/" + name)) return "";
  std::filesystem::create_directories(dir);
  const std::string source = name.substr(0, name.find('.'));
  const winetest::RunResult made =
      winetest::run({"localedef", "-i", source, "-f", "UTF-8", dir + "/" + name}, dir, 300s);
  if (made.status != 0 || !std::filesystem::exists(dir + "/" + name)) {
    return "localedef " + name + " failed (the locales package provides its sources): " + made.err;
  }
  return "";
}

// A network error's text comes from Windows in the user's language; through
// Boost it arrived in the ANSI code page and reached the JSON as U+FFFD.
// Under a French or Chinese locale the refusal must read as English UTF-8.
TEST(WineLocale, RefusedNetworkJobGivesEnglishUtf8) {
  const std::string localeDir = std::string(MARVEK_WINE_PREFIX_DIR) + "-locales";
  for (const std::string locale : {"fr_FR.UTF-8", "zh_CN.UTF-8"}) {
    SCOPED_TRACE(locale);
    if (const std::string why = makeLocale(locale, localeDir); !why.empty()) {
      return testsupport::skipOrFail(why);
    }
    const std::vector<std::string> env = {"LOCPATH=" + localeDir, "LANG=" + locale, "LC_ALL=" + locale};

    // The locale reaches wine: cmd's own message differs from the one it
    // gives in the C locale.
    const std::vector<std::string> typeMissing = {"wine", "cmd", "/c", "type", "C:\\no-such-file"};
    const winetest::RunResult local = testsupport::run(typeMissing, prefix->scratch(), winetest::kWineTimeout,
                                                    environmentWith(env));
    const winetest::RunResult plain = testsupport::run(typeMissing, prefix->scratch(), winetest::kWineTimeout,
                                                    environmentWith({"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}));
    ASSERT_NE(local.out + local.err, plain.out + plain.err) << "wine did not take up " << locale;

    WineAgent agent({}, env);
    ASSERT_TRUE(agent.waitHealthy()) << agent.describe();
    const testsupport::RefusingPort refusing;
    const HttpResponse response = agent.postJson("/print", {{"conn_type", "lan"},
                                                            {"address", "127.0.0.1"},
                                                            {"port", refusing.port()},
                                                            {"data_base64", testsupport::base64Encode("\x1b@x")}});
    EXPECT_EQ(response.status, 400);
    const std::string message = bodyOf(response).value("message", "");
    const std::string prefixText = "connect 127.0.0.1:" + std::to_string(refusing.port()) + ": ";
    ASSERT_EQ(message.rfind(prefixText, 0), 0u) << message;
    const std::string cause = message.substr(prefixText.size());
    EXPECT_GT(cause.size(), 3u) << message;
    // English: plain ASCII, so no U+FFFD and no text in the user's language.
    EXPECT_TRUE(std::all_of(cause.begin(), cause.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << message;
  }
}

// Whether wine's winspool trace shows the printer opened by that name
// (OpenPrinterW traces as OpenPrinter2W).
bool spoolerAskedFor(const std::string& trace, const std::string& name) {
  for (const std::string& line : lines(trace)) {
    if (line.find(":OpenPrinter") != std::string::npos && line.find(name) != std::string::npos) return true;
  }
  return false;
}

// Wine's spooler hands printers to CUPS: a raw queue to a fake network
// printer stands in for a receipt printer installed in Windows. Wine traces
// its spooler calls, which shows which names reached OpenPrinterW.
TEST(WineSpooler, ListedPrintersOnly) {
  testsupport::PrivateCupsd cupsd;
  if (const std::string why = cupsd.start(); !why.empty()) {
    return testsupport::skipOrFail(why);
  }
  auto printer = FakePrinter::recording();
  const std::string queue = "MarvekWineReceipts";
  const std::string added = cupsd.addRawQueue(queue, "socket://127.0.0.1:" + std::to_string(printer->port()));
  ASSERT_EQ(added, "");

  // Wine reads the CUPS queues when a process first uses its spooler, so
  // the agent starts after the queue exists (CUPS_SERVER is inherited).
  WineAgent agent({}, {"WINEDEBUG=trace+winspool"});
  ASSERT_TRUE(agent.waitHealthy()) << WineAgent::agentLog();

  const HttpResponse list = agent.request("GET", "/printers");
  EXPECT_EQ(list.status, 200);
  const json printers = bodyOf(list).value("data", json::object()).value("printers", json::array());
  EXPECT_NE(std::find(printers.begin(), printers.end(), queue), printers.end()) << list.body;

  // A listed printer prints, byte for byte.
  const std::string job = allByteValues(16);
  const HttpResponse printed = agent.postJson("/print", {{"conn_type", "usb"},
                                                         {"printer_name", "  " + queue + " "},
                                                         {"data_base64", testsupport::base64Encode(job)}});
  EXPECT_EQ(printed.status, 200) << printed.body;
  const auto received = printer->awaitJob(0, 90s);
  ASSERT_TRUE(received.has_value()) << "no job reached the printer\n" << cupsd.errorLog();
  EXPECT_TRUE(*received == job) << "received " << received->size() << " bytes, sent " << job.size();
  // The trace shows opens (wine's own at start and the job's).
  ASSERT_TRUE(spoolerAskedFor(agent.process().err(), queue)) << "the trace shows no open of " << queue;

  // Its state, from GetPrinterW: what wine's spooler reports, and nothing
  // a spooler cannot know (the printer's own answer bytes).
  const HttpResponse status = agent.postJson("/printers/status", {{"conn_type", "usb"}, {"printer_name", queue}});
  EXPECT_EQ(status.status, 200) << status.body;
  const json state = bodyOf(status).value("data", json::object());
  std::cout << "wine's GetPrinterW level 2 for a CUPS queue: " << state.dump() << "\n";
  for (const char* key : {"online", "cover_open", "paper_jam", "error", "paused"}) {
    EXPECT_TRUE(state.contains(key) && state[key].is_boolean()) << key << ": " << status.body;
  }
  EXPECT_TRUE(state.value("jobs_waiting", json()).is_number_integer()) << status.body;
  EXPECT_FALSE(state.contains("answered"));
  EXPECT_FALSE(state.contains("raw"));
  const HttpResponse unknownStatus =
      agent.postJson("/printers/status", {{"conn_type", "usb"}, {"printer_name", "No Such Printer 7"}});
  EXPECT_EQ(unknownStatus.status, 400);
  EXPECT_EQ(bodyOf(unknownStatus).value("message", "").rfind("open printer: ", 0), 0u) << unknownStatus.body;

  // Names the spooler does not list, a share on another host among them,
  // are refused with the spooler's text for an unknown printer, and
  // OpenPrinterW never sees them.
  struct Case {
    std::string name;
    std::string inTrace;  // how the trace would show it
  };
  const Case cases[] = {{"No Such Printer 7", "No Such Printer 7"},
                        {"\\\\127.0.0.2\\" + queue, "127.0.0.2"}};
  std::string unknownText;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse refused = agent.postJson(
        "/print",
        {{"conn_type", "usb"}, {"printer_name", c.name}, {"data_base64", testsupport::base64Encode("\x1b@x")}});
    EXPECT_EQ(refused.status, 400);
    const std::string message = bodyOf(refused).value("message", "");
    ASSERT_EQ(message.rfind("open printer: ", 0), 0u) << message;
    EXPECT_EQ(message.find("winapi error #"), std::string::npos) << "no system text: " << message;
    if (unknownText.empty()) unknownText = message;
    EXPECT_EQ(message, unknownText);
    EXPECT_FALSE(spoolerAskedFor(agent.process().err(), c.inTrace));
  }
  EXPECT_EQ(printer->connectionCount(), 1u) << "only the listed printer's job arrived";
}

// The prefix's wineserver, and so the Windows programs it serves, moved into
// a network namespace: wine reads the interfaces through its server. The
// calling thread stays inside until the object goes; then the server is
// started again outside for the other tests.
class WineServerInNamespace {
 public:
  explicit WineServerInNamespace(const testsupport::NetworkNamespace& ns) {
    stopServer();
    inside_.emplace(ns);
    if (failure().empty()) winetest::run({"wineserver", "-p"}, prefix->scratch());
  }
  ~WineServerInNamespace() {
    stopServer();
    inside_.reset();
    winetest::run({"wineserver", "-p"}, prefix->scratch());
  }
  WineServerInNamespace(const WineServerInNamespace&) = delete;
  WineServerInNamespace& operator=(const WineServerInNamespace&) = delete;

  const std::string& failure() const { return inside_->failure(); }

 private:
  static void stopServer() {
    winetest::run({"wineserver", "-k"}, prefix->scratch(), 60s);
    winetest::run({"wineserver", "-w"}, prefix->scratch(), 60s);
  }

  std::optional<testsupport::NetworkNamespace::Inside> inside_;
};

// Listening on all interfaces of a namespace with two LAN addresses (and
// asked only over loopback), the page lists exactly those addresses, each
// with a QR code of its /setup, and the served certificate names them.
TEST(WineSetupPage, AQRCodeForEachListedAddress) {
  using testsupport::NetworkNamespace;
  if (const std::string why = NetworkNamespace::unavailable(); !why.empty()) {
    return testsupport::skipOrFail(why);
  }
  NetworkNamespace ns;
  const auto created = ns.create();
  ASSERT_FALSE(created.error) << created.output;
  ASSERT_FALSE(ns.addLink("lan0").error);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"address", "add", "192.168.77.20/24", "dev", "lan0"},
           {"address", "add", "10.77.0.5/24", "dev", "lan0"},
           {"link", "set", "lan0", "up"}}) {
    const auto out = ns.ip(args);
    ASSERT_FALSE(out.error) << out.output;
  }
  const WineServerInNamespace server(ns);
  ASSERT_EQ(server.failure(), "");

  WineAgent agent({"-bind", "0.0.0.0"});
  ASSERT_TRUE(agent.waitHealthy()) << agent.describe();
  const HttpResponse page = agent.request("GET", "/setup");
  ASSERT_EQ(page.status, 200);

  const std::regex item(R"re(<li><code>(https://([0-9.]+):([0-9]+))</code>)re");
  const std::regex code(R"re(<svg class="qr" data-url="([^"]+)" [^>]*width="([0-9]+)" height="[0-9]+" viewBox="0 0 ([0-9]+) )re");
  std::vector<std::string> wanted, drawn;
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), item); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[3], std::to_string(agent.port()));
    wanted.push_back(std::string((*it)[1]) + "/setup");
  }
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), code); it != std::sregex_iterator(); ++it) {
    drawn.push_back((*it)[1]);
    // At least 4 CSS pixels per module, with the quiet zone around a
    // version 1 symbol at the least.
    EXPECT_GE(std::stoi((*it)[2]), 4 * std::stoi((*it)[3]));
    EXPECT_GE(std::stoi((*it)[3]), 21 + 8);
  }
  // The list and its codes appear once in each language panel.
  EXPECT_EQ(drawn, wanted) << page.body;
  std::vector<std::string> offered = wanted;
  std::sort(offered.begin(), offered.end());
  offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
  const std::string port = std::to_string(agent.port());
  EXPECT_EQ(offered, (std::vector<std::string>{"https://10.77.0.5:" + port + "/setup",
                                               "https://192.168.77.20:" + port + "/setup"}))
      << agent.describe();

  // Every listed address is one the served certificate names.
  const winetest::RunResult names = winetest::run(
      {"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
       prefix->unixPath(agentFolder(prefix->appData()) + "\\cert.pem")},
      prefix->scratch());
  ASSERT_EQ(names.status, 0) << names.err;
  for (const char* address : {"10.77.0.5", "192.168.77.20"}) {
    EXPECT_NE(names.out.find(std::string("IP Address:") + address), std::string::npos) << names.out;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WineEnvironment);
  return RUN_ALL_TESTS();
}
