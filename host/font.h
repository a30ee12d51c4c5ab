// The host's text: the programs' 5 x 7 font (font5x7.h) drawn scaled, with a
// shadow (small letters are drawn as capitals).
#pragma once

#include <cstdint>
#include <string_view>

#include "font5x7.h"

namespace host {

struct Frame;

// Draws text at x, y (its top left), each font pixel scale x scale, with a
// dark shadow one pixel down and right; a character the font lacks is a
// blank. Returns the x after the text.
int DrawText(Frame& f, int x, int y, std::string_view text, uint32_t rgb, int scale = 2);
inline int TextWidth(std::string_view text, int scale = 2) {
  return static_cast<int>(text.size()) * font5x7::kAdvance * scale;
}

}  // namespace host
