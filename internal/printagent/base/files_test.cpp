/*
 * Exercises the file helpers against a real temporary folder, made fresh for each test and removed
 * with its contents afterwards. An Error converts to true on failure, so ASSERT_FALSE around a
 * call means it succeeded.
 */
#include "printagent/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace printagent::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/files-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileWithMode) {
  const std::string path = dir_ + "/key.pem";
  // Longer than the new text and with wider permissions, so a leftover tail or the old mode would
  // show.
  ASSERT_FALSE(writeFile(path, "old contents that are longer", 0644));
  ASSERT_FALSE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(*readFile(path), "new");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temp file left";
}

TEST_F(FilesTest, ErrorsNameOperationAndPath) {
  EXPECT_EQ(readFile(dir_ + "/missing").error().text(),
            "open " + dir_ + "/missing: no such file or directory");
  EXPECT_FALSE(makeDirs(dir_ + "/a/b/c", 0700));
  EXPECT_FALSE(makeDirs(dir_ + "/a/b/c", 0700)) << "existing folder is fine";
  ASSERT_FALSE(writeFile(dir_ + "/file", "x", 0600));
  // A plain file stands where a parent folder is needed.
  EXPECT_TRUE(makeDirs(dir_ + "/file/sub", 0700));
  EXPECT_TRUE(isRegularPath(dir_ + "/file"));
  EXPECT_FALSE(isRegularPath(dir_ + "/a"));
}

}  // namespace
}  // namespace printagent::base
