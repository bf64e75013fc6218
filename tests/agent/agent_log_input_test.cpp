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

// Each job leaves exactly two "[print]" lines, the job and its outcome,
// their fields escaped, quoted where they could pose as more fields, and
// cut. A request whose addressing names no printer leaves none.
TEST_F(AgentLogInputTest, PrintLineFieldsAreEscapedQuotedAndCapped) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string forged = "EPSON\n2026/01/01 00:00:00 [marvek-print] v1.0.0 listening on https://evil";
  std::string longestName;  // 220 characters, the spooler's limit, of 3 bytes each
  for (int i = 0; i < 220; ++i) longestName += "\xE2\x96\xA0";
  struct Case {
    const char* name;
    std::string connType;
    std::string address;
    std::string printerName;
    std::string want;  // the line's message; "" when the request is refused before a job
  };
  const Case cases[] = {
      {"line feed in the name", "usb", "", forged,
       "[print] type=usb addr= name=\"EPSON\\n2026/01/01 00:00:00 [marvek-print] v1.0.0 listening on "
       "https://evil\" bytes=1"},
      {"fields forged inside the address", "lan", "127.0.0.1 name=KITCHEN bytes=4096", "x",
       "[print] type=lan addr=\"127.0.0.1 name=KITCHEN bytes=4096\" name= bytes=1"},
      {"a quote closing the quotes early", "usb", "", "A\\\" bytes=9",
       "[print] type=usb addr= name=\"A\\\\\\\" bytes=9\" bytes=1"},
      {"terminal escape in the name", "usb", "", "\x1b]0;owned\x07\x1b[2J",
       "[print] type=usb addr= name=\\x1b]0;owned\\x07\\x1b[2J bytes=1"},
      {"the longest name", "usb", "", longestName,
       // cut at 256 bytes, on a character's boundary
       "[print] type=usb addr= name=" + longestName.substr(0, 255) + "\u2026(+" +
           std::to_string(longestName.size() - 255) + " bytes) bytes=1"},
      {"carriage return in the address", "lan", "127.0.0.1\r[print] x", "P", ""},
      {"line separator in the connection type", "lan\u2028x", "127.0.0.1", "P", ""},
      {"1 MiB name", "usb", "", std::string(1 << 20, 'N'), ""},
  };
  auto c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t before = home.agentLogLines().size();
    // Port 1 on loopback refuses at once, and no spooler has these names:
    // only the log lines matter here.
    const json body = {{"conn_type", tc.connType}, {"address", tc.address},    {"port", 1},
                       {"printer_name", tc.printerName}, {"data_base64", "QQ=="}};
    auto r = c->request("POST", "/print", {{"Content-Type", "application/json"}}, body.dump());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 400);

    const std::string id = json::parse(r->body)["data"].value("job_id", "");
    const auto messages = logMessages(home);
    if (tc.want.empty()) {
      EXPECT_EQ(id, "");
      EXPECT_EQ(json::parse(r->body)["data"]["error"], "invalid_request") << r->body;
      EXPECT_EQ(messages.size(), before) << "refused before a job: no line";
      continue;
    }
    ASSERT_EQ(messages.size(), before + 2) << "one job, two lines";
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
