/*
 * Turns command-line arguments into values written straight through the pointers given at
 * registration, and builds the usage text from the same flag table. parse walks the arguments with
 * an index that parseOne advances, until they run out, something ends the flags, or help or an
 * error is reported. Registration has to come before parsing, since it writes the default into the
 * target. The two free parsers give a short cause on failure, which parseOne wraps with the flag's
 * name and the quoted value.
 */
#include "flags.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "printagent/base/error.h"
#include "printagent/base/strings.h"

namespace printagent::agent {

namespace {
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";
}  // namespace

// Strips the sign, picks the radix from the prefix, then builds the magnitude: "-0x10" leaves "10"
// in radix 16, so 16, stored as -16. On failure out is left untouched.
bool parseFlagInt(const std::string& text, int& out, std::string& cause) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    cause = kParseError;
    return false;
  }
  int radix = 10;
  if (s[0] == '0') {
    // At least one digit must follow the prefix. "0x" alone falls through to octal, where the x is
    // refused as a digit.
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      radix = 16;
      s.remove_prefix(2);
    } else {
      radix = 8;  // "0" alone is zero in any base
      s.remove_prefix(1);
    }
  }
  // The magnitude may reach one past INT_MAX only for a negative value.
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long magnitude = 0;
  for (char c : s) {
    const int digit = base::hexDigitValue(c);
    // One hex digit table serves the three radices; this bound refuses the 8 in "08", since 8 is
    // not below 8.
    if (digit < 0 || digit >= radix) {
      cause = kParseError;
      return false;
    }
    magnitude = magnitude * radix + digit;
    // Checked after each digit, so magnitude is at most 2^31 before the next multiplication by up
    // to 16 and cannot overflow long long, however long the text is.
    if (magnitude > limit) {
      cause = kRangeError;
      return false;
    }
  }
  out = static_cast<int>(negative ? -magnitude : magnitude);
  return true;
}

bool parseFlagBool(const std::string& text, bool& out, std::string& cause) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* word : kTrue) {
    if (text == word) return out = true, true;
  }
  for (const char* word : kFalse) {
    if (text == word) return out = false, true;
  }
  cause = kParseError;
  return false;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::add(Flag flag) {
  flags_.push_back(std::move(flag));
  // Sorted by name here so that usage can list the flags in table order.
  std::sort(flags_.begin(), flags_.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
}

void FlagSet::stringFlag(std::string* target, std::string name, std::string defaultValue, std::string help) {
  *target = defaultValue;
  // The target was assigned first because defaultValue is moved from here.
  add({std::move(name), Kind::text, std::move(help), std::move(defaultValue), target});
}

void FlagSet::intFlag(int* target, std::string name, int defaultValue, std::string help) {
  *target = defaultValue;
  add({std::move(name), Kind::integer, std::move(help), std::to_string(defaultValue), target});
}

void FlagSet::boolFlag(bool* target, std::string name, bool defaultValue, std::string help) {
  *target = defaultValue;
  add({std::move(name), Kind::boolean, std::move(help), defaultValue ? "true" : "false", target});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::fail(std::string text) {
  error_ = std::move(text);
  return Outcome::error;
}

// Targets are written as the flags are read, so those before a failing one keep their new values.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  bool stop = false;
  while (i < args.size() && !stop) {
    const Outcome outcome = parseOne(args, i, stop);
    if (outcome != Outcome::parsed) return outcome;
  }
  return Outcome::parsed;
}

FlagSet::Outcome FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& i, bool& stop) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') {  // a non-flag ("-" alone included) ends the flags
    stop = true;
    return Outcome::parsed;
  }
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      stop = true;
      return Outcome::parsed;
    }
  }
  std::string name = arg.substr(dashes);
  // Catches a third dash and a missing name: "---port=1" leaves "-port=1", and "--=x" leaves "=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
  ++i;

  bool hasValue = false;
  std::string value;
  // Only the first "=" splits, so "-tls-san=a=b,c" gives the value "a=b,c".
  if (const auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  const Flag* flag = find(name);
  if (!flag) {
    // Reached only after the lookup fails, so a registered flag named h or help takes precedence.
    if (name == "h" || name == "help") return Outcome::help;
    return fail("flag provided but not defined: -" + name);
  }

  std::string cause;
  if (flag->kind == Kind::boolean) {
    // Starts as true because a boolean flag without a value means true, whatever its default.
    bool parsed = true;
    if (hasValue && !parseFlagBool(value, parsed, cause)) {
      return fail(base::strformat("invalid boolean value %s for -%s: %s", base::quote(value).c_str(), name.c_str(),
                                  cause.c_str()));
    }
    *static_cast<bool*>(flag->target) = parsed;
    return Outcome::parsed;
  }

  // Any other flag needs a value, and takes the next argument even when that
  // argument looks like a flag.
  if (!hasValue) {
    // i already points past the flag, so reaching the size means nothing follows it.
    if (i == args.size()) return fail("flag needs an argument: -" + name);
    value = args[i++];
  }
  if (flag->kind == Kind::text) {
    *static_cast<std::string*>(flag->target) = value;
    return Outcome::parsed;
  }
  int number = 0;
  if (!parseFlagInt(value, number, cause)) {
    return fail(base::strformat("invalid value %s for flag -%s: %s", base::quote(value).c_str(), name.c_str(),
                                cause.c_str()));
  }
  *static_cast<int*>(flag->target) = number;
  return Outcome::parsed;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& flag : flags_) {
    // Two spaces, a dash and one letter make the 4 characters tested below; an added type word
    // exceeds that.
    std::string line = "  -" + flag.name;
    if (flag.kind == Kind::text) line += " string";
    if (flag.kind == Kind::integer) line += " int";
    // A one-letter boolean flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = flag.help;
    // The replacement is 6 characters long, and stepping over it keeps the search from finding the
    // line feed just inserted.
    for (std::size_t pos = 0; (pos = help.find('\n', pos)) != std::string::npos; pos += 6) {
      help.replace(pos, 1, "\n    \t");
    }
    line += help;
    // A default of empty text, 0 or false is left out.
    switch (flag.kind) {
      case Kind::text:
        if (!flag.defaultText.empty()) line += " (default " + base::quote(flag.defaultText) + ")";
        break;
      case Kind::integer:
        if (flag.defaultText != "0") line += " (default " + flag.defaultText + ")";
        break;
      case Kind::boolean:
        if (flag.defaultText == "true") line += " (default true)";
        break;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace printagent::agent
