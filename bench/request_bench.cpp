// The /print body decoded as the handler does it: the JSON in one pass,
// then the base64 over itself. Figures for a clean body and for one as PHP
// escapes it ("\/" and a "\n" every 76 columns).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "printagent/app/base64.h"
#include "printagent/app/print_request.h"
#include "tests/support/base64.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string phpEscaped(const std::string& base64) {
  std::string out;
  for (std::size_t i = 0; i < base64.size(); ++i) {
    if (i > 0 && i % 76 == 0) out += "\\n";
    if (base64[i] == '/') out += "\\/";
    else out += base64[i];
  }
  return out;
}

// Median milliseconds of decoding a fresh copy of body, as /print does.
double decodeMs(const std::string& body, std::size_t jobSize) {
  std::vector<double> ms;
  for (int i = 0; i < 15; ++i) {
    std::string copy = body;
    const auto start = Clock::now();
    auto req = printagent::app::decodePrintRequest(copy);
    if (!req.ok()) std::exit(1);
    char* out = copy.data() + (req->DataBase64.data() - copy.data());
    const auto n = printagent::app::decodeBase64To(req->DataBase64, out);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!n || *n != jobSize) std::exit(1);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  std::printf("| job | body | decode ms (clean) | MB/s | decode ms (PHP escapes) |\n|---|---|---|---|---|\n");
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{8} << 20}) {
    std::string job(size, '\0');
    for (std::size_t i = 0; i < size; ++i) job[i] = static_cast<char>(i * 31 + 7);
    const std::string base64 = testsupport::base64Encode(job);
    const std::string head = R"({"conn_type":"lan","address":"127.0.0.1","port":9100,"data_base64":")";
    const std::string clean = head + base64 + "\"}";
    const std::string php = head + phpEscaped(base64) + "\"}";
    const double cleanMs = decodeMs(clean, size);
    std::printf("| %zu MB | %.1f MB | %.2f | %.0f | %.2f |\n", size >> 20, static_cast<double>(clean.size()) / 1e6,
                cleanMs, static_cast<double>(clean.size()) / 1e3 / cleanMs, decodeMs(php, size));
  }
  return 0;
}
