// The programs' 5 x 7 font: every glyph drawn whole inside its cell, no two
// alike, a character it lacks drawn as a blank, and BOSS.BMP's title drawn
// with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "font5x7.h"

namespace {

using font5x7::DrawText8, font5x7::Entry, font5x7::Glyph, font5x7::kGlyphs;
using font5x7::kAdvance, font5x7::kHeight, font5x7::kWidth;

// A canvas of three cells each way; the text goes into the middle one.
constexpr int kCanvasW = 3 * kAdvance, kCanvasH = 3 * kHeight;
constexpr int kCellX = kAdvance, kCellY = kHeight;

std::vector<uint8_t> Drawn(char c) {
  std::vector<uint8_t> canvas(kCanvasW * kCanvasH, 0);
  const char text[2] = {c, 0};
  DrawText8(canvas.data(), kCanvasW, kCanvasH, kCellX, kCellY, text, 1);
  return canvas;
}

TEST(Font5x7, EveryGlyphIsDrawnWholeInsideItsCell) {
  for (const Entry& g : kGlyphs) {
    const bool letter = g.c >= 'A' && g.c <= 'Z';
    for (char c : letter ? std::string{g.c, static_cast<char>(g.c - 'A' + 'a')} : std::string{g.c}) {
      const std::vector<uint8_t> canvas = Drawn(c);
      for (int y = 0; y < kCanvasH; ++y)
        for (int x = 0; x < kCanvasW; ++x) {
          const int r = y - kCellY, b = x - kCellX;
          const bool inGlyph = r >= 0 && r < kHeight && b >= 0 && b < kWidth;
          const bool set = inGlyph && (g.rows[r] & (16 >> b));
          ASSERT_EQ(canvas[y * kCanvasW + x], set ? 1 : 0) << "'" << c << "' at row " << r << ", column " << b;
        }
    }
  }
}

TEST(Font5x7, NoTwoCharactersLookAlike) {
  // Both cases of every letter: cutting a row off one case would make, for
  // instance, 'o' look like 'u'.
  std::vector<std::pair<char, std::vector<uint8_t>>> shapes;
  for (const Entry& g : kGlyphs) {
    shapes.emplace_back(g.c, Drawn(g.c));
    if (g.c >= 'A' && g.c <= 'Z') shapes.emplace_back(g.c, Drawn(static_cast<char>(g.c - 'A' + 'a')));
  }
  std::set<char> seen;
  for (const Entry& g : kGlyphs)
    EXPECT_TRUE(seen.insert(g.c).second) << "'" << g.c << "' twice: the first hides the second";
  for (size_t i = 0; i < shapes.size(); ++i) {
    EXPECT_NE(shapes[i].second, std::vector<uint8_t>(kCanvasW * kCanvasH, 0)) << "'" << shapes[i].first << "' is blank";
    for (size_t j = i + 1; j < shapes.size(); ++j)
      if (shapes[i].first != shapes[j].first) {
        EXPECT_NE(shapes[i].second, shapes[j].second) << "'" << shapes[i].first << "' and '" << shapes[j].first << "'";
      }
  }
}

// Only 'a' to 'z' are folded to capitals: '{', '}' and '~' (32 past '[', ']'
// and '^') and the bytes past 127 have no glyph, and borrow none.
TEST(Font5x7, ASmallLetterIsItsCapitalAndALackingCharacterABlank) {
  for (int i = 1; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const char capital = i >= 'a' && i <= 'z' ? static_cast<char>(i - 'a' + 'A') : c;
    const Entry* e =
        std::find_if(std::begin(kGlyphs), std::end(kGlyphs), [&](const Entry& g) { return g.c == capital; });
    if (e != std::end(kGlyphs)) {
      EXPECT_EQ(Glyph(c), e->rows) << "character " << i;
    } else {
      EXPECT_EQ(Glyph(c), nullptr) << "character " << i;
      EXPECT_EQ(Drawn(c), std::vector<uint8_t>(kCanvasW * kCanvasH, 0)) << "character " << i;
    }
  }
}

TEST(Font5x7, ThePictureShowsItsTitleWhole) {
  const std::filesystem::path path = std::filesystem::path(W31_TEST_BINDIR) / "../share/w31/BOSS.BMP";
  std::ifstream f(path, std::ios::binary);
  ASSERT_TRUE(f) << path;
  const std::vector<uint8_t> bmp((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bmp.size(), 1078u + 640 * 480);
  auto at = [&](int x, int y) { return bmp[1078 + size_t(479 - y) * 640 + x]; };  // bottom-up rows
  // The title bar: white text (index 10) at (6, 6) on the bar's blue (12).
  const char* title = "Spreadsheet - Q3 FORECAST.XLS";
  std::vector<uint8_t> expected(640 * 18, 12);
  DrawText8(expected.data(), 640, 18, 6, 6, title, 10);
  int text = 0;
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 640; ++x) {
      ASSERT_EQ(at(x, y), expected[y * 640 + x]) << "title bar at " << x << "," << y;
      text += at(x, y) == 10;
    }
  EXPECT_GT(text, 100) << "the title is there";
  // Its first row holds the top rows of S, P, R, ...
  int topRow = 0;
  for (int x = 6; x < 6 + 6 * int(std::strlen(title)); ++x) topRow += at(x, 6) == 10;
  EXPECT_GT(topRow, 40);
}

}  // namespace
