#include "printagent/qr/qr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace printagent::qr {
namespace {

// The dark modules an SVG of toSVG draws, read back from its path, as a grid
// of side x side modules (quiet zone included).
std::vector<bool> drawnModules(const std::string& svg, int side) {
  std::vector<bool> grid(static_cast<std::size_t>(side) * side, false);
  const std::regex run(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator(); ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
    EXPECT_EQ(n, std::stoi((*it)[4]));
    for (int i = 0; i < n; ++i) {
      EXPECT_FALSE(grid[static_cast<std::size_t>(y) * side + x + i]) << "module drawn twice";
      grid[static_cast<std::size_t>(y) * side + x + i] = true;
    }
  }
  return grid;
}

// The 7x7 finder pattern whose top-left module is (x, y).
bool finderAt(const Symbol& s, int x, int y) {
  for (int dy = 0; dy < 7; ++dy) {
    for (int dx = 0; dx < 7; ++dx) {
      const bool ring = dx == 0 || dx == 6 || dy == 0 || dy == 6;
      const bool core = dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4;
      if (s.at(x + dx, y + dy) != (ring || core)) return false;
    }
  }
  return true;
}

TEST(QRCode, MediumErrorCorrectionInTheSmallestVersion) {
  // Byte mode holds 14 bytes in version 1 at level M (17 at L, 11 at Q), so
  // 14 bytes give 21 modules and 15 bytes 25: the level is M.
  const struct {
    std::string text;
    int width;
  } cases[] = {
      {"abcdefghijklmn", 21},
      {"abcdefghijklmno", 25},
      {"https://192.168.100.200:65535/setup", 29},
  };
  for (const auto& c : cases) {
    auto symbol = encode(c.text);
    ASSERT_TRUE(symbol.ok()) << symbol.error().text();
    EXPECT_EQ(symbol->width, c.width) << c.text;
    EXPECT_TRUE(finderAt(*symbol, 0, 0));
    EXPECT_TRUE(finderAt(*symbol, symbol->width - 7, 0));
    EXPECT_TRUE(finderAt(*symbol, 0, symbol->width - 7));
  }
}

TEST(QRCode, TextThatCannotBeEncodedIsAnError) {
  auto tooLong = encode(std::string(3000, 'x'));  // version 40-M holds 2331 bytes
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.error().text().find("too long"), std::string::npos) << tooLong.error().text();
  EXPECT_FALSE(encode(std::string("a\0b", 3)).ok());
}

TEST(QRCode, SVGDrawsEveryModuleWithAQuietZone) {
  auto symbol = encode("https://10.0.0.5:9110/setup");
  ASSERT_TRUE(symbol.ok());
  const int side = symbol->width + 8;
  const std::string svg = toSVG(*symbol, R"(class="qr")", 4);
  EXPECT_EQ(svg.rfind("<svg class=\"qr\" width=\"" + std::to_string(side * 4) + "\" height=\"" +
                          std::to_string(side * 4) + "\" viewBox=\"0 0 " + std::to_string(side) + " " +
                          std::to_string(side) + "\"",
                      0),
            0u)
      << svg.substr(0, 120);
  EXPECT_NE(svg.find("<rect width=\"" + std::to_string(side) + "\" height=\"" + std::to_string(side) +
                     "\" fill=\"#fff\"/>"),
            std::string::npos);
  const std::vector<bool> drawn = drawnModules(svg, side);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const bool inSymbol = x >= 4 && y >= 4 && x < 4 + symbol->width && y < 4 + symbol->width;
      const bool want = inSymbol && symbol->at(x - 4, y - 4);
      ASSERT_EQ(drawn[static_cast<std::size_t>(y) * side + x], want) << "module " << x << "," << y;
    }
  }
}

// An independent decoder reads what the SVG draws, when one is installed.
TEST(QRCode, AnIndependentDecoderReadsTheDrawing) {
  if (access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg (zbar-tools) not installed";
  const std::string url = "https://192.168.1.23:9110/setup";
  auto symbol = encode(url);
  ASSERT_TRUE(symbol.ok());
  const int side = symbol->width + 8, scale = 4;
  const std::vector<bool> drawn = drawnModules(toSVG(*symbol, "", scale), side);
  testsupport::TempDir dir;
  {
    std::ofstream pgm(dir.file("qr.pgm"), std::ios::binary);
    pgm << "P5\n" << side * scale << " " << side * scale << "\n255\n";
    for (int py = 0; py < side * scale; ++py) {
      for (int px = 0; px < side * scale; ++px) {
        pgm.put(drawn[static_cast<std::size_t>(py / scale) * side + px / scale] ? '\0' : '\xff');
      }
    }
  }
  testsupport::ChildProcess zbar({"/usr/bin/zbarimg", "--quiet", "--raw", dir.file("qr.pgm")}, dir.path());
  ASSERT_EQ(zbar.waitExit(std::chrono::seconds(30)), 0) << zbar.describe();
  EXPECT_EQ(zbar.out(), url + "\n");
}

}  // namespace
}  // namespace printagent::qr
