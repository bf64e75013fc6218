/*
 * Writes small sh scripts that log how they were called, and reads that log back. The constructor
 * puts the script folder ahead of PATH, add() writes one script per name, and calls() parses what
 * they appended. Both sides share one format: each field ends in kFieldSep and each call in
 * kRecordSep.
 */
#include "tests/installer/stub_commands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace installertest {

namespace {
// Record and field separators that no argument of ours contains.
constexpr char kRecordSep = '\036';
constexpr char kFieldSep = '\037';

// A single quote cannot be escaped inside single quotes, so each one closes, escapes and reopens:
// it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

StubCommands::StubCommands(const std::string& dir) : bin_(dir + "/bin"), log_(dir + "/calls.log") {
  mkdir(bin_.c_str(), 0755);
  const char* path = std::getenv("PATH");
  path_.emplace("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
}

void StubCommands::add(const std::string& name, const std::string& body, int exitCode) {
  const std::string file = bin_ + "/" + name;
  std::ofstream out(file, std::ios::trunc);
  // The shell reuses printf's format for each argument, so every field gets its separator, written
  // in octal (\37). Logging precedes body, so a body that exits early is still recorded; std::dec
  // keeps exitCode out of octal.
  out << "#!/bin/sh\n"
      << "printf '%s\\" << std::oct << int(kFieldSep) << "' " << shellQuote(name) << " \"$@\" >> "
      << shellQuote(log_) << "\n"
      << "printf '\\" << int(kRecordSep) << "' >> " << shellQuote(log_) << "\n"
      << std::dec << body << "\n"
      << "exit " << exitCode << "\n";
  out.close();
  if (!out || chmod(file.c_str(), 0755) != 0) throw std::runtime_error("cannot write stub " + file);
}

std::vector<Call> StubCommands::calls() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<Call> out;
  std::string record;
  std::istringstream records(text.str());
  while (std::getline(records, record, kRecordSep)) {
    std::istringstream fields(record);
    std::string field;
    Call call;
    bool first = true;
    // Separators end fields rather than divide them, so an empty last argument is kept.
    while (std::getline(fields, field, kFieldSep)) {
      if (first) {
        call.program = field;
        first = false;
      } else {
        call.args.push_back(field);
      }
    }
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<std::vector<std::string>> StubCommands::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  for (auto& call : calls()) {
    if (call.program == name) out.push_back(call.args);
  }
  return out;
}

void StubCommands::clear() const { std::ofstream(log_, std::ios::trunc); }

}  // namespace installertest
