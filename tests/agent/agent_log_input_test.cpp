// What others can put into the agent's logs: a request's fields in the
// "[print]" line, and a boot log name planted in the shared temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "agent_test_util.h"
#include "printagent/base/env.h"

namespace agenttest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using AgentLogInputTest = ServingAgentTest;

// Each request leaves exactly two "[print]" lines, the attempt and its
// outcome, their fields escaped and cut.
TEST_F(AgentLogInputTest, PrintLineFieldsAreEscapedAndCapped) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string forged = "EPSON\n2026/01/01 00:00:00 [marvek-print] v1.0.0 listening on https://evil";
  const std::string hugeName(1 << 20, 'N');
  struct Case {
    const char* name;
    std::string connType;
    std::string address;
    std::string printerName;
    std::string want;  // the line's message
  };
  const Case cases[] = {
      {"line feed in the name", "lan", "127.0.0.1", forged,
       "[print] type=lan addr=127.0.0.1 name=EPSON\\n2026/01/01 00:00:00 [marvek-print] v1.0.0 listening on "
       "https://evil bytes=1"},
      {"carriage return in the address", "lan", "127.0.0.1\r[print] x", "P",
       "[print] type=lan addr=127.0.0.1\\r[print] x name=P bytes=1"},
      {"terminal escape in the name", "lan", "127.0.0.1", "\x1b]0;owned\x07\x1b[2J",
       "[print] type=lan addr=127.0.0.1 name=\\x1b]0;owned\\x07\\x1b[2J bytes=1"},
      {"line separator in the connection type", "lan\u2028x", "127.0.0.1", "P",
       "[print] type=lan\\u2028x addr=127.0.0.1 name=P bytes=1"},
      {"1 MiB name", "lan", "127.0.0.1", hugeName,
       "[print] type=lan addr=127.0.0.1 name=" + std::string(256, 'N') + "\u2026(+" +
           std::to_string(hugeName.size() - 256) + " bytes) bytes=1"},
  };
  auto c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t before = home.agentLogLines().size();
    // Port 1 on loopback refuses at once: only the log line matters here.
    const json body = {{"conn_type", tc.connType}, {"address", tc.address},    {"port", 1},
                       {"printer_name", tc.printerName}, {"data_base64", "QQ=="}};
    auto r = c->request("POST", "/print", {{"Content-Type", "application/json"}}, body.dump());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 400);

    const std::string id = json::parse(r->body)["data"].value("job_id", "");
    const auto messages = logMessages(home);
    ASSERT_EQ(messages.size(), before + 2) << "one request, two lines";
    EXPECT_EQ(messages[before], tc.want + " job=" + id);
    // The failure's text may echo the fields too: escaped the same way.
    const std::string& outcome = messages[before + 1];
    EXPECT_EQ(outcome.rfind("[print] job=" + id + " failed: ", 0), 0u) << outcome;
    EXPECT_TRUE(std::none_of(outcome.begin(), outcome.end(), [](char ch) { return ch == '\r' || ch == '\x1b'; }))
        << outcome;
  }
}

// The boot log sits in the temporary folder, on Linux usually the shared
// /tmp: the line goes only into a regular file of our own, never through a
// symlink, and never to standard error instead.
TEST(AgentBootLogTest, WritesOnlyIntoItsOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  struct Case {
    const char* name;
    std::function<void(const std::string& bootLog, const std::string& elsewhere)> plant;
    bool written;
  };
  const uid_t otherUser = ::geteuid() + 4242;
  const Case cases[] = {
      {"missing: created", [](const std::string&, const std::string&) {}, true},
      {"our own file: appended to",
       [](const std::string& bootLog, const std::string&) { std::ofstream(bootLog) << "earlier line\n"; }, true},
      {"symlink to a file we may write",
       [](const std::string& bootLog, const std::string& elsewhere) { fs::create_symlink(elsewhere, bootLog); },
       false},
      {"dangling symlink", [](const std::string& bootLog,
                              const std::string& elsewhere) { fs::create_symlink(elsewhere + ".new", bootLog); },
       false},
      {"file another user made",
       [&](const std::string& bootLog, const std::string&) {
         std::ofstream(bootLog) << "theirs\n";
         ASSERT_EQ(::chmod(bootLog.c_str(), 0666), 0);
         ASSERT_EQ(::chown(bootLog.c_str(), otherUser, otherUser), 0);
       },
       false},
      {"FIFO another user made",
       [&](const std::string& bootLog, const std::string&) {
         ASSERT_EQ(::mkfifo(bootLog.c_str(), 0666), 0);
         ASSERT_EQ(::chown(bootLog.c_str(), otherUser, otherUser), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome home;
    const std::string bootLog = home.bootLogPath();
    const std::string elsewhere = home.root() + "/chosen-by-someone-else";
    std::ofstream(elsewhere) << "precious\n";
    ASSERT_NO_FATAL_FAILURE(c.plant(bootLog, elsewhere));
    const bool fifo = fs::is_fifo(fs::symlink_status(bootLog));
    const std::string planted = fifo ? "" : testsupport::readWhole(bootLog);

    const auto run = testsupport::runAgent(home, {"-version"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "marvek-print 1.0.0 (" + printagent::base::platformText() + ")\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(testsupport::readWhole(elsewhere), "precious\n");
    EXPECT_FALSE(fs::exists(elsewhere + ".new"));
    if (fifo) continue;
    const std::string now = testsupport::readWhole(bootLog);
    if (c.written) {
      ASSERT_GT(now.size(), planted.size());
      EXPECT_EQ(now.substr(0, planted.size()), planted);
      EXPECT_NE(now.find(" main entered\n", planted.size()), std::string::npos) << now;
    } else {
      EXPECT_EQ(now, planted);
    }
  }
}

}  // namespace
}  // namespace agenttest
