/*
 * Checks the flag parser through its public interface, using a flag set shaped like the agent's.
 * makeFlags binds the flags to a Values object, parse writes into that object, and the tests
 * compare it, the outcome or the error text with what is expected. The usage tests compare the
 * whole text, so a change in spacing, order or wording makes them fail.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace printagent::agent {
namespace {

// The agent's own flag shapes: an integer, texts with and without a default,
// booleans defaulting to true and to false.
struct Values {
  // The field order matters, because defaults() fills the struct by position. These initial values
  // differ from the registered port, bind and tls defaults, so a registration that failed to write
  // its default would show.
  int port = 0;
  std::string bind;
  std::string san;
  bool tls = false;
  bool noTLS = false;
};

// The returned set keeps pointers into v, not into itself, so returning it is fine but v has to
// outlive each parse.
FlagSet makeFlags(Values& v) {
  FlagSet flags("prog");
  flags.intFlag(&v.port, "port", 9110, "listen port");
  flags.stringFlag(&v.bind, "bind", "127.0.0.1", "listen address");
  flags.stringFlag(&v.san, "tls-san", "", "extra names");
  flags.boolFlag(&v.tls, "tls", true, "serve HTTPS");
  flags.boolFlag(&v.noTLS, "no-tls", false, "plain HTTP");
  return flags;
}

// A row that expects help uses neither error nor want; only its outcome is compared.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string error;  // for Outcome::error
  Values want;        // for Outcome::parsed
};

// Repeats the defaults registered in makeFlags; a change there has to be made here too.
Values defaults() { return {9110, "127.0.0.1", "", true, false}; }
// Starts from a fresh copy of the defaults, so a row states only what its arguments change and the
// comparison also proves that the other flags stayed put. The plain function pointer accepts
// lambdas without captures.
Values with(void (*change)(Values&)) {
  Values v = defaults();
  change(v);
  return v;
}

using O = FlagSet::Outcome;

TEST(FlagSetTest, ParsesLikeTheAgentCommandLineDemands) {
  // Rows about stopping place a further flag after the stop and expect it to have no effect. With
  // "-no-tls false -port 1", "false" is not taken as a value but ends the flags, so noTLS becomes
  // true and port stays 9110. The number rows sit on both sides of the int limits: 2147483647 and
  // -2147483648 are accepted, one step further is out of range.
  const std::vector<ParseCase> cases = {
      {"no arguments keep defaults", {}, O::parsed, "", defaults()},
      {"value as next argument", {"-port", "9200"}, O::parsed, "", with([](Values& v) { v.port = 9200; })},
      {"two dashes and equals", {"--port=9200"}, O::parsed, "", with([](Values& v) { v.port = 9200; })},
      {"hex", {"-port=0x1F"}, O::parsed, "", with([](Values& v) { v.port = 31; })},
      {"upper-case hex prefix", {"-port=0X10"}, O::parsed, "", with([](Values& v) { v.port = 16; })},
      {"negative hex", {"-port", "-0x10"}, O::parsed, "", with([](Values& v) { v.port = -16; })},
      {"leading zero is octal", {"-port=010"}, O::parsed, "", with([](Values& v) { v.port = 8; })},
      {"plus sign", {"-port=+5"}, O::parsed, "", with([](Values& v) { v.port = 5; })},
      {"zero", {"-port=0"}, O::parsed, "", with([](Values& v) { v.port = 0; })},
      {"negative decimal", {"-port", "-5"}, O::parsed, "", with([](Values& v) { v.port = -5; })},
      {"largest int", {"-port=2147483647"}, O::parsed, "", with([](Values& v) { v.port = 2147483647; })},
      {"smallest int", {"-port=-2147483648"}, O::parsed, "", with([](Values& v) { v.port = -2147483647 - 1; })},
      {"last of a repeated flag wins", {"-port", "1", "--port", "2"}, O::parsed, "",
       with([](Values& v) { v.port = 2; })},
      {"text value may start with a dash", {"-bind", "-no-tls"}, O::parsed, "",
       with([](Values& v) { v.bind = "-no-tls"; })},
      {"empty text after equals", {"-bind="}, O::parsed, "", with([](Values& v) { v.bind = ""; })},
      {"equals inside the value", {"-tls-san=a=b,c"}, O::parsed, "", with([](Values& v) { v.san = "a=b,c"; })},
      {"boolean by presence", {"-no-tls"}, O::parsed, "", with([](Values& v) { v.noTLS = true; })},
      {"boolean false by value", {"--tls=false"}, O::parsed, "", with([](Values& v) { v.tls = false; })},
      {"boolean takes no separate argument", {"-no-tls", "false", "-port", "1"}, O::parsed, "",
       with([](Values& v) { v.noTLS = true; })},
      {"first non-flag stops parsing", {"-bind", "0.0.0.0", "extra", "-no-tls"}, O::parsed, "",
       with([](Values& v) { v.bind = "0.0.0.0"; })},
      {"double dash stops parsing", {"--", "-no-tls"}, O::parsed, "", defaults()},
      {"lone dash stops parsing", {"-", "-no-tls"}, O::parsed, "", defaults()},
      {"flags after the stop are not checked", {"x", "-nope"}, O::parsed, "", defaults()},

      {"-h asks for help", {"-h"}, O::help, "", {}},
      {"-help asks for help", {"-help"}, O::help, "", {}},
      {"--help asks for help", {"--help"}, O::help, "", {}},
      {"help with a value still asks for help", {"-h=1"}, O::help, "", {}},

      {"unknown flag", {"-nope"}, O::error, "flag provided but not defined: -nope", {}},
      {"unknown flag with two dashes and value", {"--nope=1"}, O::error, "flag provided but not defined: -nope", {}},
      {"missing value at the end", {"-port", "1", "-bind"}, O::error, "flag needs an argument: -bind", {}},
      {"integer missing value", {"-port"}, O::error, "flag needs an argument: -port", {}},
      {"integer not a number", {"-port", "abc"}, O::error, "invalid value \"abc\" for flag -port: parse error", {}},
      {"integer empty", {"-port="}, O::error, "invalid value \"\" for flag -port: parse error", {}},
      {"integer with space", {"-port", " 1"}, O::error, "invalid value \" 1\" for flag -port: parse error", {}},
      {"octal with digit 8", {"-port=08"}, O::error, "invalid value \"08\" for flag -port: parse error", {}},
      {"hex prefix alone", {"-port=0x"}, O::error, "invalid value \"0x\" for flag -port: parse error", {}},
      {"sign alone", {"-port=-"}, O::error, "invalid value \"-\" for flag -port: parse error", {}},
      {"too large", {"-port=2147483648"}, O::error,
       "invalid value \"2147483648\" for flag -port: value out of range", {}},
      {"far too large", {"-port", "99999999999999999999999"}, O::error,
       "invalid value \"99999999999999999999999\" for flag -port: value out of range", {}},
      {"too small", {"-port=-2147483649"}, O::error,
       "invalid value \"-2147483649\" for flag -port: value out of range", {}},
      {"boolean word unknown", {"-tls=yes"}, O::error, "invalid boolean value \"yes\" for -tls: parse error", {}},
      {"boolean empty", {"-no-tls="}, O::error, "invalid boolean value \"\" for -no-tls: parse error", {}},
      {"three dashes", {"---port=1"}, O::error, "bad flag syntax: ---port=1", {}},
      {"equals as name", {"-=x"}, O::error, "bad flag syntax: -=x", {}},
      {"two dashes then equals", {"--=x"}, O::error, "bad flag syntax: --=x", {}},
      {"error after good flags", {"-port", "1", "-x"}, O::error, "flag provided but not defined: -x", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target and a new set for each row, so no value or error text carries over from the row
    // before.
    Values got;
    FlagSet flags = makeFlags(got);
    // A wrong outcome ends the whole test here, since the comparisons below would mean nothing;
    // later rows then do not run.
    ASSERT_EQ(flags.parse(c.args), c.outcome);
    if (c.outcome == O::error) {
      EXPECT_EQ(flags.errorText(), c.error);
    }
    // Targets are compared only after a full parse. After help or an error, flags read earlier may
    // already have changed them.
    if (c.outcome == O::parsed) {
      EXPECT_EQ(got.port, c.want.port);
      EXPECT_EQ(got.bind, c.want.bind);
      EXPECT_EQ(got.san, c.want.san);
      EXPECT_EQ(got.tls, c.want.tls);
      EXPECT_EQ(got.noTLS, c.want.noTLS);
    }
  }
}

TEST(FlagSetTest, BooleanWords) {
  const std::vector<std::pair<std::string, bool>> words = {
      {"1", true},  {"t", true},     {"T", true},     {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"f", false},    {"F", false},    {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const auto& [word, want] : words) {
    SCOPED_TRACE(word);
    Values got;
    FlagSet flags = makeFlags(got);
    // Set to the opposite after registration has written its default, so the check passes only if
    // parse stores the value. Without this, "-no-tls=0" would pass on the default false alone.
    got.noTLS = !want;
    ASSERT_EQ(flags.parse({"-no-tls=" + word}), O::parsed);
    EXPECT_EQ(got.noTLS, want);
  }
  // Near misses: matching is exact, so mixed case as in "tRUE" and a leading space as in " true"
  // are refused, as are numbers other than 0 and 1.
  for (const std::string word : {"yes", "no", "tRUE", "2", "on", " true"}) {
    SCOPED_TRACE(word);
    Values got;
    FlagSet flags = makeFlags(got);
    EXPECT_EQ(flags.parse({"-tls=" + word}), O::error);
  }
}

TEST(FlagSetTest, UsageListsFlagsSortedWithDefaults) {
  Values v;
  FlagSet flags = makeFlags(v);
  bool verbose = false;
  bool quiet = true;
  std::string note;
  // These three are registered last yet belong among the others in the listing, which shows that
  // the order comes from the names and not from registration.
  flags.boolFlag(&verbose, "v", false, "one-letter flags keep help on the same line");
  flags.boolFlag(&quiet, "q", true, "quiet");
  // Covers two details at once: the quotes in the default come out escaped, and the second help
  // line gets the same indent as the first.
  flags.stringFlag(&note, "note", "say \"hi\"", "first line\nsecond line");
  // "-tls" precedes "-tls-san" because a name sorts before a longer one that begins with it.
  // "-tls-san" shows no default since its text is empty, while "-q" shows one because its default
  // is true.
  EXPECT_EQ(flags.usage(),
            "Usage of prog:\n"
            "  -bind string\n"
            "    \tlisten address (default \"127.0.0.1\")\n"
            "  -no-tls\n"
            "    \tplain HTTP\n"
            "  -note string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"say \\\"hi\\\"\")\n"
            "  -port int\n"
            "    \tlisten port (default 9110)\n"
            "  -q\tquiet (default true)\n"
            "  -tls\n"
            "    \tserve HTTPS (default true)\n"
            "  -tls-san string\n"
            "    \textra names\n"
            "  -v\tone-letter flags keep help on the same line\n");
}

// Zero counts as no default for an integer, so the help line ends without a "(default 0)".
TEST(FlagSetTest, IntegerWithZeroDefaultShowsNoDefault) {
  int n = 0;
  FlagSet flags("p");
  flags.intFlag(&n, "count", 0, "how many");
  EXPECT_EQ(flags.usage(), "Usage of p:\n  -count int\n    \thow many\n");
}

}  // namespace
}  // namespace printagent::agent
