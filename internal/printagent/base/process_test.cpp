/*
 * Runs real children, mostly shell one-liners, through runCommand and startDetached and compares
 * their output and error text word for word; the Windows quoting is checked as plain string work.
 * Table-driven tests walk a list of cases, with expected text of "" standing for no error. Several
 * tests change state that belongs to the whole process, such as standard input, the current folder
 * or PATH, because the child takes these from its parent. The detached tests poll instead of
 * waiting, since a background thread records how the child ended.
 */
#include "printagent/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/eventually.h"

namespace printagent::base {
namespace {

TEST(WindowsCommandLine, QuotesByStandardRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Quotes appear only around an argument that is empty or holds a space or a quote. Backslashes
  // are doubled only where a quote follows: "C:\dir with space\" gets a second one at its end, or
  // it would escape the closing quote, while "no\space\" needs no quotes and stays as it is.
  const Case cases[] = {
      {{"-addstore", "Root"}, "prog -addstore Root"},
      {{"program=C:\\Program Files\\x.exe"}, "prog \"program=C:\\Program Files\\x.exe\""},
      {{""}, "prog \"\""},
      {{"a\"b"}, "prog \"a\\\"b\""},
      {{"C:\\dir with space\\"}, "prog \"C:\\dir with space\\\\\""},
      {{"no\\space\\"}, "prog no\\space\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine("prog", c.args), c.want);
}

TEST(RunCommand, CollectsOutputAndExitStatus) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string wantOutput;
    std::string wantError;
  };
  // After -c and the script, the next argument becomes $0, so the extra "sh" keeps "two words" as
  // the first of "$@"; printf then repeats its format once per argument. The two missing cases
  // fail at different steps: a bare name fails in the PATH search, while a name with a slash skips
  // the search and fails in posix_spawn.
  const Case cases[] = {
      {"success", "sh", {"-c", "echo out"}, "out\n", ""},
      {"non-zero exit keeps the output", "sh", {"-c", "printf partial; exit 3"}, "partial", "exit status 3"},
      {"stdout and stderr in arrival order", "sh",
       {"-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2"}, "out1\nerr1\nout2\nerr2\n", ""},
      {"each argument arrives whole, nothing is expanded", "sh",
       {"-c", "printf '[%s]\\n' \"$@\"", "sh", "two words", "quote\"d", "", "back\\slash", "$HOME;|*"},
       "[two words]\n[quote\"d]\n[]\n[back\\slash]\n[$HOME;|*]\n", ""},
      {"killed by a signal", "sh", {"-c", "kill -9 $$"}, "", "signal: killed"},
      {"absolute path used as given", "/bin/echo", {"hi"}, "hi\n", ""},
      {"missing program", "marvek-no-such-program", {}, "",
       "exec: \"marvek-no-such-program\": executable file not found in $PATH"},
      {"missing path", "/nonexistent/prog", {}, "", "fork/exec /nonexistent/prog: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandOutput got = runCommand(c.program, c.args);
    EXPECT_EQ(got.output, c.wantOutput);
    EXPECT_EQ(got.error.text(), c.wantError);
  }
}

TEST(RunCommand, StdinIsTheNullDeviceEvenWhenOursIsNot) {
  // Our own stdin becomes a pipe holding data; a child that inherited it
  // would print that data.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "inherited\n", 10), 10);
  // With the write end closed, a child that did inherit this pipe would reach its end, so the test
  // would fail on the output rather than hang in cat.
  close(fds[1]);
  const int savedStdin = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
  const CommandOutput got = runCommand("sh", {"-c", "cat; echo end"});
  // Standard input is put back before the checks, so their outcome cannot leave later tests with
  // the pipe.
  dup2(savedStdin, 0);
  close(savedStdin);
  EXPECT_FALSE(got.error) << got.error.text();
  EXPECT_EQ(got.output, "end\n");
}

TEST(RunCommand, OpenDescriptorsDoNotLeakIntoChild) {
  // A descriptor someone opened without O_CLOEXEC, at a number we can name.
  const int devNull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec off on the copy,
  // which is what makes it inheritable.
  const int stray = fcntl(devNull, F_DUPFD, 100);
  close(devNull);
  ASSERT_GE(stray, 100);
  // Both branches echo, so the exit status is 0 either way and the output alone tells the result.
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(stray) + " && echo leaked || echo clean";
  const CommandOutput got = runCommand("sh", {"-c", probe});
  close(stray);
  EXPECT_FALSE(got.error) << got.error.text();
  EXPECT_EQ(got.output, "clean\n");
}

// Changes the current folder for one scope.
class ScopedCwd {
 public:
  // The old folder is read in the initializer, before the body changes it.
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(RunCommand, ProgramInCurrentFolderIsRefused) {
  testsupport::TempDir dir;
  const std::string systemPath = getEnv("PATH");
  // The planted program leaves a mark when it runs; an absolute PATH folder
  // holds a program of the same name.
  ASSERT_FALSE(writeFile(dir.file("marvek-here"), "#!/bin/sh\necho planted; touch ran\n", 0755));
  ASSERT_FALSE(makeDirs(dir.file("bin"), 0755));
  ASSERT_FALSE(writeFile(dir.file("bin/marvek-system"), "#!/bin/sh\necho system\n", 0755));
  ASSERT_FALSE(writeFile(dir.file("marvek-system"), "#!/bin/sh\necho planted; touch ran\n", 0755));
  // Declared after dir, so it is destroyed first and the process has left the folder by the time
  // dir goes.
  ScopedCwd cwd(dir.path());

  auto refused = [](const std::string& program) {
    return "exec: \"" + program + "\": cannot run executable found relative to current directory";
  };
  struct Case {
    const char* name;
    std::string path;
    std::string program;
    std::string wantOutput;
    std::string wantError;
  };
  // The same bin/marvek-system is refused when found through "bin" and runs when found through its
  // absolute folder: the entry decides, not the file. A relative match is only remembered while
  // the search goes on, so a later absolute one still wins.
  const Case cases[] = {
      {"dot in PATH", ".:" + systemPath, "marvek-here", "", refused("marvek-here")},
      {"empty PATH entry", ":" + systemPath, "marvek-here", "", refused("marvek-here")},
      {"relative PATH entry", "bin:" + systemPath, "marvek-system", "", refused("marvek-system")},
      {"not on PATH at all", systemPath, "marvek-here", "",
       "exec: \"marvek-here\": executable file not found in $PATH"},
      {"absolute folder wins over an earlier dot", ".:" + dir.file("bin"), "marvek-system", "system\n", ""},
      {"explicit relative path runs", systemPath, "./marvek-here", "planted\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv path("PATH", c.path);
    // Clears the mark of an earlier case; remove() accepts a file that does not exist.
    std::filesystem::remove(dir.file("ran"));
    const CommandOutput got = runCommand(c.program, {});
    EXPECT_EQ(got.output, c.wantOutput);
    EXPECT_EQ(got.error.text(), c.wantError);
    EXPECT_EQ(isRegularPath(dir.file("ran")), c.wantOutput == "planted\n") << "the planted program ran";
  }
}

TEST(StartDetached, ReturnsAtOnceAndChildIsReaped) {
  testsupport::TempDir dir;
  // The child records its pid, then waits for a go file that the test
  // creates only after startDetached has returned.
  const std::string script =
      "cd \"$1\" && echo $$ > pid.tmp && mv pid.tmp pid && "
      "while [ ! -e go ]; do sleep 0.02; done; echo done > out";
  const Result<DetachedChild> child = startDetached("sh", {"-c", script, "sh", dir.path()});
  ASSERT_TRUE(child.ok()) << child.error().text();

  // The script renames pid.tmp to pid once the number is written, so a pid file that exists is
  // complete.
  ASSERT_TRUE(testsupport::eventually([&] { return isRegularPath(dir.file("pid")); }));
  const auto pidText = readFile(dir.file("pid"));
  ASSERT_TRUE(pidText.ok());
  const pid_t pid = std::stoi(*pidText);
  // A session's id is the pid of its leader, so equality shows the child leads its own. This and
  // the descriptor checks need a live child, which the absent go file guarantees.
  EXPECT_EQ(getsid(pid), pid) << "runs in a session of its own";
  for (int fd = 0; fd <= 2; ++fd) {
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
    EXPECT_EQ(target, "/dev/null") << "fd " << fd;
  }

  EXPECT_EQ(child->ended(), std::nullopt) << "still waiting for its go file";
  ASSERT_FALSE(writeFile(dir.file("go"), "", 0644));
  ASSERT_TRUE(testsupport::eventually([&] { return isRegularPath(dir.file("out")); }));
  // The out file appears before the shell exits and the reaper thread records the status later
  // still, so this has to poll; an empty ended() compares unequal.
  EXPECT_TRUE(testsupport::eventually([&] { return child->ended() == "exit status 0"; }));
  // Reaped: the process entry disappears instead of staying a zombie.
  EXPECT_TRUE(testsupport::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
      << "child left as a zombie";
}

// A start counts as successful even when the program then fails; the failure shows only through
// ended().
TEST(StartDetached, TellsHowAChildEnded) {
  const Result<DetachedChild> child = startDetached("sh", {"-c", "exit 3"});
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_TRUE(testsupport::eventually([&] { return child->ended() == "exit status 3"; })) << child->ended().value_or("running");
}

// The lookup fails before anything is spawned, so the error comes back from startDetached itself.
TEST(StartDetached, MissingProgramFails) {
  EXPECT_EQ(startDetached("marvek-no-such-program", {}).error().text(),
            "exec: \"marvek-no-such-program\": executable file not found in $PATH");
}

}  // namespace
}  // namespace printagent::base
