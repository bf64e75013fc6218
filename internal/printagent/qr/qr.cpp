#include "printagent/qr/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "printagent/base/strings.h"

namespace printagent::qr {

namespace {

// The library may be built without its own locking (the Windows build is),
// and it keeps shared tables; one encoding at a time is plenty for a page.
std::mutex encoderMutex;

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

base::Result<Symbol> encode(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::Error("qr encode: text holds a NUL byte");
  const std::string input(text);
  std::unique_ptr<QRcode, QRcodeFree> code;
  {
    const std::lock_guard<std::mutex> lock(encoderMutex);
    errno = 0;
    // Version 0: the smallest that fits. Case kept: a URL's path is case-sensitive.
    code.reset(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  }
  if (!code) {
    return base::errorf("qr encode %zu bytes: %s", text.size(),
                        errno == ERANGE ? "too long for a QR code" : std::strerror(errno));
  }
  Symbol symbol;
  symbol.width = code->width;
  symbol.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  for (std::size_t i = 0; i < symbol.dark.size(); ++i) symbol.dark[i] = (code->data[i] & 1) != 0;
  return symbol;
}

std::string toSVG(const Symbol& symbol, std::string_view attributes, int modulePixels) {
  const int side = symbol.width + 2 * kQuietZoneModules;
  const int pixels = side * modulePixels;
  // One unit of the view box is one module; crispEdges keeps the module
  // borders sharp at any zoom.
  std::string svg = "<svg ";
  if (!attributes.empty()) svg.append(attributes).append(" ");
  svg += base::strformat(
      "width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" shape-rendering=\"crispEdges\" role=\"img\">"
      "<rect width=\"%d\" height=\"%d\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
      pixels, pixels, side, side, side, side);
  // Each horizontal run of dark modules is one rectangle.
  for (int y = 0; y < symbol.width; ++y) {
    for (int x = 0; x < symbol.width;) {
      if (!symbol.at(x, y)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < symbol.width && symbol.at(x + run, y)) ++run;
      svg += base::strformat("M%d %dh%dv1h-%dz", x + kQuietZoneModules, y + kQuietZoneModules, run, run);
      x += run;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace printagent::qr
