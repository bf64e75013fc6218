#include "printagent/base/process.h"

#include <gtest/gtest.h>

namespace printagent::base {
namespace {

TEST(WindowsCommandLine, QuotesByStandardRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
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

}  // namespace
}  // namespace printagent::base
