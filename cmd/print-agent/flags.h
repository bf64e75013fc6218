// A small command-line flag parser. The agent's flag names, error texts and
// usage layout are a contract with the installer, its scripts and the people
// reading them, so they are produced here exactly rather than by a library.
//
// Flags start with one or two dashes; a value follows as the next argument or
// after "="; boolean flags take no separate argument. Parsing stops at the
// first argument that is not a flag, or after a bare "--".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace printagent::agent {

class FlagSet {
 public:
  enum class Outcome {
    parsed,  // every flag read; the rest of the arguments are ignored
    help,    // -h or -help: print usage() and exit 0
    error,   // print errorText(), a line feed and usage(), then exit 2
  };

  // program names the executable in the usage header.
  explicit FlagSet(std::string program);

  // Registers a flag and writes its default into target; target must outlive
  // parse(). A later value for the same flag replaces an earlier one.
  void stringFlag(std::string* target, std::string name, std::string defaultValue, std::string help);
  void intFlag(int* target, std::string name, int defaultValue, std::string help);
  void boolFlag(bool* target, std::string name, bool defaultValue, std::string help);

  // args holds the arguments after the program path.
  Outcome parse(const std::vector<std::string>& args);

  // After Outcome::error: the one-line reason, without a line feed.
  const std::string& errorText() const { return error_; }

  // "Usage of <program>:" and every flag sorted by name, with its help text.
  std::string usage() const;

 private:
  enum class Kind { text, integer, boolean };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string defaultText;
    void* target;
  };

  void add(Flag flag);
  const Flag* find(const std::string& name) const;
  // Parses one flag at args[i], advancing i past what it consumed.
  Outcome parseOne(const std::vector<std::string>& args, std::size_t& i, bool& stop);
  Outcome fail(std::string text);

  std::string program_;
  std::vector<Flag> flags_;
  std::string error_;
};

// The integer rules of the flag parser: optional sign, then decimal, 0x hex
// or leading-0 octal. Gives "parse error" or "value out of range" as cause.
bool parseFlagInt(const std::string& text, int& out, std::string& cause);
// 1 0 t f T F true false TRUE FALSE True False; cause "parse error" otherwise.
bool parseFlagBool(const std::string& text, bool& out, std::string& cause);

}  // namespace printagent::agent
