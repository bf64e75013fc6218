#include "printagent/base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "printagent/base/files.h"
#include "tests/support/temp_dir.h"

namespace printagent::base {
namespace {

std::string read(const std::string& path) {
  auto text = readFile(path);
  return text.ok() ? *text : std::string();
}

std::size_t lineCount(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The logger is process-wide: each test gives it back to standard error.
class AgentLogFile : public ::testing::Test {
 protected:
  ~AgentLogFile() override { setLogOutput(stderr); }
  testsupport::TempDir dir_;
  const std::string path_ = dir_.file("agent.log");
  const std::string older_ = path_ + ".1";
};

// Lines are "YYYY/MM/DD HH:MM:SS " (20 bytes) + the message + "\n".
TEST_F(AgentLogFile, ALineThatWouldPassTheCapRenamesTheFileOnceAndStartsANewOne) {
  ASSERT_TRUE(setLogFile(path_, {.maxBytes = 1000}));
  const std::string message(79, 'a');  // 100-byte lines
  for (int i = 0; i < 10; ++i) logLine(message);
  EXPECT_EQ(read(path_).size(), 1000u) << "exactly at the cap, nothing renamed yet";
  EXPECT_FALSE(isRegularPath(older_));

  logLine("[marvek-print] the eleventh");
  EXPECT_EQ(read(older_).size(), 1000u) << "the full file kept whole as agent.log.1";
  EXPECT_EQ(lineCount(read(path_)), 1u);
  EXPECT_NE(read(path_).find("the eleventh\n"), std::string::npos);

  // Only one older file: the next rename replaces it.
  for (int i = 0; i < 25; ++i) logLine(std::string(79, 'b'));
  EXPECT_LE(read(path_).size(), 1000u);
  EXPECT_LE(read(older_).size(), 1000u);
  EXPECT_EQ(read(older_).find("the eleventh"), std::string::npos);
  EXPECT_EQ(read(older_).find('a'), std::string::npos);
  EXPECT_EQ(lineCount(read(path_)) + lineCount(read(older_)), 16u) << "26 lines since, the first 10 replaced";
}

TEST_F(AgentLogFile, ConcurrentLinesStayWholeAndWithinTheCapAcrossRenames) {
  ASSERT_TRUE(setLogFile(path_, {.maxBytes = 4096}));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) logf("writer=%d line=%03d %s", t, i, std::string(40, 'x').c_str());
    });
  }
  for (auto& w : writers) w.join();
  for (const std::string& file : {path_, older_}) {
    const std::string text = read(file);
    SCOPED_TRACE(file);
    EXPECT_LE(text.size(), 4096u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      EXPECT_EQ(end - at, 20u + 58u) << "a whole line: " << text.substr(at, end - at);
      at = end + 1;
    }
  }
}

// The watchdog and its agent write the same file: when the other process has
// renamed it, this one's next full line goes to the new file, and the
// renamed one is not renamed again over the newer older file.
TEST_F(AgentLogFile, AFileRenamedByAnotherWriterIsFollowedNotRenamedAgain) {
  ASSERT_TRUE(setLogFile(path_, {.maxBytes = 300}));
  for (int i = 0; i < 3; ++i) logLine(std::string(79, 'a'));  // 300 bytes
  // The other writer's rename and its first line in a new file.
  ASSERT_EQ(std::rename(path_.c_str(), older_.c_str()), 0);
  ASSERT_FALSE(appendFile(path_, "other process line\n", 0644));

  logLine("this process");
  EXPECT_EQ(read(older_).size(), 300u) << "the other writer's older file stays";
  EXPECT_TRUE(read(path_).starts_with("other process line\n"));
  EXPECT_NE(read(path_).find("this process\n"), std::string::npos);
}

TEST_F(AgentLogFile, OpenedPerLineTheCapHoldsAndStandardErrorTakesOverWhenTheFolderGoes) {
  testsupport::TempDir other;
  const std::string gone = other.file("sub/agent.log");
  ASSERT_FALSE(makeDirs(other.file("sub"), 0700));
  ASSERT_TRUE(setLogFile(gone, {.maxBytes = 200, .keepOpen = false}));
  for (int i = 0; i < 4; ++i) logLine(std::string(79, 'c'));  // 100-byte lines: two, a rename, two
  EXPECT_EQ(read(gone).size(), 200u);
  EXPECT_EQ(read(gone + ".1").size(), 200u);
  ASSERT_EQ(std::filesystem::remove_all(other.file("sub")), 3u);
  logLine("goes to standard error");  // and does not crash
  EXPECT_FALSE(isRegularPath(gone));
}

TEST_F(AgentLogFile, AFileThatCannotBeOpenedChangesNothing) {
  ASSERT_TRUE(setLogFile(path_));
  EXPECT_FALSE(setLogFile(dir_.file("missing/agent.log")));
  logLine("still here");
  EXPECT_NE(read(path_).find("still here"), std::string::npos);
}

}  // namespace
}  // namespace printagent::base
