// A 5 x 7 bitmap font of our own: capitals, digits and the punctuation the
// host's screen needs (small letters are drawn as capitals).
#pragma once

#include <cstdint>
#include <string_view>

namespace host {

struct Frame;

inline constexpr int kGlyphWidth = 5, kGlyphHeight = 7;
// The rows of a glyph, bit 4 the leftmost column; null for a character the
// font lacks (drawn as a blank).
const uint8_t* Glyph(char c);
// Draws text at x, y (its top left), each font pixel scale x scale, with a
// dark shadow one pixel down and right. Returns the x after the text.
int DrawText(Frame& f, int x, int y, std::string_view text, uint32_t rgb, int scale = 2);
inline int TextWidth(std::string_view text, int scale = 2) {
  return static_cast<int>(text.size()) * (kGlyphWidth + 1) * scale;
}

}  // namespace host
