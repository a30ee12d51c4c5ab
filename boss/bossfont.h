// The 5 x 7 font of BOSS.BMP's text, shared by its generator (mkbossbmp) and
// the test that checks every glyph is drawn whole. Letters have one shape in
// both cases; each glyph fills the top-left 5 x 7 pixels of a 6-pixel cell.
#pragma once

#include <cstdint>

// One byte a row, top row first, bit 4 the leftmost column.
struct tagBossGlyph {
  char c;
  uint8_t rows[7];
};
typedef tagBossGlyph BossGlyph;

inline constexpr int GlyphWidth = 5;
inline constexpr int GlyphHeight = 7;
inline constexpr int GlyphAdvance = 6;

inline constexpr BossGlyph BossFont[] = {
    {'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},   {'2', {14, 17, 1, 2, 4, 8, 31}},
    {'3', {31, 2, 4, 2, 1, 17, 14}},     {'4', {2, 6, 10, 18, 31, 2, 2}},  {'5', {31, 16, 30, 1, 1, 17, 14}},
    {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},    {'8', {14, 17, 17, 14, 17, 17, 14}},
    {'9', {14, 17, 17, 15, 1, 2, 12}},   {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}},
    {'C', {14, 17, 16, 16, 16, 17, 14}}, {'D', {28, 18, 17, 17, 17, 18, 28}}, {'E', {31, 16, 16, 30, 16, 16, 31}},
    {'F', {31, 16, 16, 30, 16, 16, 16}}, {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}},
    {'I', {14, 4, 4, 4, 4, 4, 14}},      {'J', {7, 2, 2, 2, 2, 18, 12}},   {'K', {17, 18, 20, 24, 20, 18, 17}},
    {'L', {16, 16, 16, 16, 16, 16, 31}}, {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 17, 25, 21, 19, 17, 17}},
    {'O', {14, 17, 17, 17, 17, 17, 14}}, {'P', {30, 17, 17, 30, 16, 16, 16}}, {'Q', {14, 17, 17, 17, 21, 18, 13}},
    {'R', {30, 17, 17, 30, 20, 18, 17}}, {'S', {15, 16, 16, 14, 1, 1, 30}}, {'T', {31, 4, 4, 4, 4, 4, 4}},
    {'U', {17, 17, 17, 17, 17, 17, 14}}, {'V', {17, 17, 17, 17, 17, 10, 4}}, {'W', {17, 17, 17, 21, 21, 21, 10}},
    {'X', {17, 17, 10, 4, 10, 17, 17}},  {'Y', {17, 17, 17, 10, 4, 4, 4}},  {'Z', {31, 1, 2, 4, 8, 16, 31}},
    {'.', {0, 0, 0, 0, 0, 12, 12}},      {',', {0, 0, 0, 0, 12, 4, 8}},    {'-', {0, 0, 0, 31, 0, 0, 0}},
    {':', {0, 12, 12, 0, 12, 12, 0}},    {'%', {24, 25, 2, 4, 8, 19, 3}},  {'$', {4, 15, 20, 14, 5, 30, 4}},
    {'(', {2, 4, 8, 8, 8, 4, 2}},        {')', {8, 4, 2, 2, 2, 4, 8}},     {'/', {0, 1, 2, 4, 8, 16, 0}},
    {'=', {0, 0, 31, 0, 31, 0, 0}},      {'+', {0, 4, 4, 31, 4, 4, 0}},    {'*', {0, 4, 21, 14, 21, 4, 0}},
};

// Draws text with its top-left corner at (x, y) into an 8-bit picture of
// width x height pixels, top row first, in colour; pixels outside the picture
// are left alone. Characters without a glyph leave their cell blank.
inline void DrawBossText(uint8_t* pixels, int width, int height, int x, int y, const char* text, uint8_t colour) {
  for (const char* s = text; *s; ++s, x += GlyphAdvance) {
    const char u = (*s >= 'a' && *s <= 'z') ? static_cast<char>(*s - 'a' + 'A') : *s;
    for (const BossGlyph& g : BossFont) {
      if (g.c != u) continue;
      for (int r = 0; r < GlyphHeight; ++r)
        for (int b = 0; b < GlyphWidth; ++b)
          if ((g.rows[r] & (16 >> b)) && x + b >= 0 && x + b < width && y + r >= 0 && y + r < height)
            pixels[(y + r) * width + x + b] = colour;
    }
  }
}
