// Points the process-wide logger at a file of its own for one scope.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  // The lines written so far, without the line feeds.
  std::vector<std::string> lines() const;
  // Waits (at most `patience`) until at least count lines are there.
  std::vector<std::string> waitLines(std::size_t count,
                                     std::chrono::seconds patience = std::chrono::seconds(60)) const;
  // How often `needle` occurs in the log so far.
  int count(const std::string& needle) const;

 private:
  TempDir dir_;
  std::string path_;
  std::FILE* file_;
};

}  // namespace testsupport
