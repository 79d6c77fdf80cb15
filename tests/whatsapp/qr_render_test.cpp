// The console QR symbol: decoding the half-block drawing back into modules must give a valid
// symbol layout (quiet zone, the three finder patterns) of the size level L implies.
#include <gtest/gtest.h>

#include "whatsapp/whatsapp.hpp"

namespace velmora::wa {
namespace {

// Turns the drawing back into rows of modules (true = dark), two rows per console line.
std::vector<std::vector<bool>> decode(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : lines) {
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, 3, "█") == 0) {
        top.push_back(false), bottom.push_back(false), i += 3;
      } else if (line.compare(i, 3, "▀") == 0) {
        top.push_back(false), bottom.push_back(true), i += 3;
      } else if (line.compare(i, 3, "▄") == 0) {
        top.push_back(true), bottom.push_back(false), i += 3;
      } else if (line[i] == ' ') {
        top.push_back(true), bottom.push_back(true), i += 1;
      } else {
        ADD_FAILURE() << "unexpected character in " << line;
        return {};
      }
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

void expectFinder(const std::vector<std::vector<bool>>& m, size_t x0, size_t y0) {
  for (size_t y = 0; y < 7; ++y)
    for (size_t x = 0; x < 7; ++x) {
      bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      EXPECT_EQ(m[y0 + y][x0 + x], ring || core) << "finder at " << x0 << "," << y0 << " module " << x << "," << y;
    }
}

TEST(QrRenderTest, DrawsALevelLSymbolInsideAQuietZone) {
  // Seventeen bytes fit a version 1 symbol (21 modules) only at level L.
  auto lines = renderQRHalfBlock(std::string(17, 'a'));
  ASSERT_TRUE(lines) << lines.error().message;
  const size_t quiet = 2, width = 21, size = width + 2 * quiet;
  ASSERT_EQ(lines->size(), (size + 1) / 2);
  auto m = decode(*lines);
  ASSERT_GE(m.size(), size);
  for (const auto& row : m) ASSERT_EQ(row.size(), size);
  for (size_t i = 0; i < size; ++i) {
    for (size_t q = 0; q < quiet; ++q) {
      EXPECT_FALSE(m[q][i]);
      EXPECT_FALSE(m[i][q]);
      EXPECT_FALSE(m[size - 1 - q][i]);
      EXPECT_FALSE(m[i][size - 1 - q]);
    }
  }
  expectFinder(m, quiet, quiet);
  expectFinder(m, quiet + width - 7, quiet);
  expectFinder(m, quiet, quiet + width - 7);
}

TEST(QrRenderTest, LongerCodesGrowTheSymbol) {
  auto pairing = renderQRHalfBlock("2@" + std::string(120, 'x') + "," + std::string(44, 'y') + "," + std::string(44, 'z'));
  ASSERT_TRUE(pairing);
  EXPECT_GT(pairing->size(), 13u);
}

}  // namespace
}  // namespace velmora::wa
