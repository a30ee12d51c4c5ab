/*
 * Draws each character as filled squares, one for each set bit of its glyph's rows.
 */
#include "font.h"

#include "scene.h"

namespace host {

int DrawText(Frame& f, int x, int y, std::string_view text, uint32_t rgb, int scale) {
  using font5x7::kHeight, font5x7::kWidth;
  for (char c : text) {
    if (const uint8_t* g = font5x7::Glyph(c)) {
      for (int pass = 0; pass < 2; ++pass) {  // the shadow first, then the letter
        const int o = pass ? 0 : 1;
        const uint32_t colour = pass ? rgb : 0x000000;
        // A row's leftmost pixel is its highest bit: at kWidth 5, column 0 tests bit 4.
        for (int row = 0; row < kHeight; ++row)
          for (int col = 0; col < kWidth; ++col)
            if (g[row] >> (kWidth - 1 - col) & 1)
              f.Fill(x + col * scale + o, y + row * scale + o, scale, scale, colour, pass ? 255 : 160);
      }
    }
    // Missing glyphs advance too, which keeps the result in step with TextWidth.
    x += font5x7::kAdvance * scale;
  }
  return x;
}

}  // namespace host
