// QR codes drawn as inline SVG, for a tablet's camera to open a URL shown on
// the PC's screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "printagent/base/error.h"

namespace printagent::qr {

// Wide enough for phone cameras to read off a screen from arm's length.
inline constexpr int kQuietZoneModules = 4;
inline constexpr int kDefaultModulePixels = 5;

// The modules of one QR code, row by row, without the quiet zone.
struct Symbol {
  int width = 0;           // modules per side
  std::vector<bool> dark;  // width * width, row-major
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * width + x]; }
};

// text at medium error correction (15 % of the code may be lost), in the
// smallest version it fits; an error when it does not fit at all or holds a
// NUL byte.
base::Result<Symbol> encode(std::string_view text);

// The symbol as an <svg> element: white background, a quiet zone of
// kQuietZoneModules on each side, each module modulePixels CSS pixels, the
// dark modules as one path. attributes (already escaped) go into its tag.
std::string toSVG(const Symbol& symbol, std::string_view attributes, int modulePixels = kDefaultModulePixels);

}  // namespace printagent::qr
