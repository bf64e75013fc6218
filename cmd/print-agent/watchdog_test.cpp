#include "watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace printagent::agent {
namespace {

using namespace std::chrono_literals;

// A stand-in for the agent: a shell script that counts its starts in
// <dir>/starts and then runs `body` ($n is this start's number).
std::string standIn(const testsupport::TempDir& dir, const std::string& body) {
  const std::string path = dir.file("agent.sh");
  std::ofstream(path) << "#!/bin/sh\n"
                      << "echo start >> '" << dir.file("starts") << "'\n"
                      << "n=$(wc -l < '" << dir.file("starts") << "')\n"
                      << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

int startsOf(const testsupport::TempDir& dir) {
  std::ifstream in(dir.file("starts"));
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

const RestartPolicy kQuick{.firstPause = 10ms, .maxPause = 40ms, .stableRun = 60s, .maxRestarts = 5};

struct Watch {
  int status = -1;
  int servingEvents = 0;
  std::vector<std::string> output;
};

Watch watch(const std::string& program, const RestartPolicy& policy = kQuick) {
  Watch w;
  WatchEvents events;
  events.serving = [&] { ++w.servingEvents; };
  events.output = [&](const std::string& line) { w.output.push_back(line); };
  w.status = watchAgent(program, {"-bind", "0.0.0.0"}, policy, events);
  return w;
}

TEST(Watchdog, CrashingAtEveryStartStopsAfterTheBound) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  const Watch w = watch(standIn(dir, "kill -SEGV $$"));
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(startsOf(dir), 1 + kQuick.maxRestarts);
  EXPECT_EQ(w.servingEvents, 0);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kQuick.maxRestarts + 1)) << log.text();
  // The pause doubles up to its bound.
  const char* pauses[] = {"in 0.01 s", "in 0.02 s", "in 0.04 s", "in 0.04 s", "in 0.04 s"};
  for (int i = 0; i < kQuick.maxRestarts; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find("the agent process ended (signal: segmentation fault) before it served"),
              std::string::npos);
    EXPECT_NE(lines[i].find(pauses[i]), std::string::npos);
  }
  EXPECT_NE(lines.back().find("ended (signal: segmentation fault) 6 times in a row, each within 60 s of starting; "
                              "not starting it again"),
            std::string::npos)
      << lines.back();
}

TEST(Watchdog, HowAChildEndsDecidesARestart) {
  struct Case {
    std::string name;
    std::string body;
    int status;  // what the watch returns
    int starts;
    int servingEvents;
    std::vector<std::string> output;  // forwarded lines
    std::string logged;               // in the log, or "" for nothing
  };
  const std::string serving = std::string("echo '") + kServingLine + "'";
  const Case cases[] = {
      {"refused at start (port taken): told once, no restart",
       "echo 'another agent is already running' >&2; exit 1", 1, 1, 0, {"another agent is already running"}, ""},
      {"a bad command line keeps its status", "exit 2", 2, 1, 0, {}, ""},
      {"killed while serving: started again",
       "if [ \"$n\" = 1 ]; then " + serving + "; kill -KILL $$; fi; exit 3", 3, 2, 1, {},
       "the agent process ended (signal: killed) while serving; starting it again in 0.01 s (restart 1 of at most "
       "5 in a row)"},
      {"exits by itself while serving: started again",
       "if [ \"$n\" = 1 ]; then " + serving + "; echo bye; exit 1; fi; exit 4", 4, 2, 1, {"bye"},
       "the agent process ended (exit status 1) while serving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::LogCapture log;
    const Watch w = watch(standIn(dir, c.body));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(startsOf(dir), c.starts);
    EXPECT_EQ(w.servingEvents, c.servingEvents);
    EXPECT_EQ(w.output, c.output);
    if (c.logged.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
  }
}

// A child that served longer than stableRun before it crashed was no loop:
// the count and the pause start over, so crashes days apart never use up
// the restarts.
TEST(Watchdog, ALongRunStartsTheCountAgain) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  RestartPolicy policy = kQuick;
  policy.maxRestarts = 1;
  policy.stableRun = 300ms;
  // Runs 1 and 2 serve long, then crash; run 3 crashes at once. Without the
  // new count the second crash would end the watch.
  const std::string serving = std::string("echo '") + kServingLine + "'";
  const Watch w = watch(standIn(dir, "if [ \"$n\" -le 2 ]; then " + serving + "; sleep 0.5; fi; kill -SEGV $$"),
                        policy);
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(startsOf(dir), 3) << log.text();
  EXPECT_EQ(log.count("starting it again in 0.01 s"), 2) << log.text();
  EXPECT_EQ(log.count("not starting it again"), 1) << log.text();
}

}  // namespace
}  // namespace printagent::agent
