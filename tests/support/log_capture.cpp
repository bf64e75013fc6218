#include "tests/support/log_capture.h"

#include <thread>

#include "printagent/base/files.h"
#include "printagent/base/log.h"

namespace testsupport {

LogCapture::LogCapture() : path_(dir_.file("agent.log")), file_(std::fopen(path_.c_str(), "a")) {
  printagent::base::setLogOutput(file_);
}

LogCapture::~LogCapture() {
  printagent::base::setLogOutput(stderr);
  std::fclose(file_);
}

std::string LogCapture::text() const {
  auto text = printagent::base::readFile(path_);
  return text.ok() ? *text : std::string();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  const std::string all = text();
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\n', start);
    if (end == std::string::npos) break;  // a line being written
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> LogCapture::waitLines(std::size_t count, std::chrono::seconds patience) const {
  const auto until = std::chrono::steady_clock::now() + patience;
  auto got = lines();
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = lines();
  }
  return got;
}

int LogCapture::count(const std::string& needle) const {
  const std::string all = text();
  int n = 0;
  for (std::size_t at = 0; (at = all.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

}  // namespace testsupport
