// The identity palette: a logical palette laid out slot for slot like the
// system palette, the system's reserved colours at their own indices and the
// picture's colours between them, so that the picture's pixel values are the
// realized palette's slots.
#include <cstring>

#include "boss/boss_internal.h"

namespace {

LOGPALETTE256 Empty() {
  LOGPALETTE256 p{};
  p.palVersion = 0x300;
  p.palNumEntries = 256;
  return p;
}

const LOGPALETTE* AsLogPalette(const LOGPALETTE256& p) { return reinterpret_cast<const LOGPALETTE*>(&p); }

}  // namespace

// Realizes 256 black PC_NOCOLLAPSE entries and throws them away, so that the
// free system slots hold black before the identity palette comes.
void ResetSystemPalette(void) {
  LOGPALETTE256 black = Empty();
  for (PALETTEENTRY& e : black.palPalEntry) e = PALETTEENTRY{0, 0, 0, PC_NOCOLLAPSE};
  const HDC dc = GetDC(0);
  const HPALETTE palette = CreatePalette(AsLogPalette(black));
  if (palette) {
    const HPALETTE previous = SelectPalette(dc, palette, FALSE);
    RealizePalette(dc);
    SelectPalette(dc, previous, FALSE);
    DeleteObject(palette);  // what that hands back, and still ours when the screen's DC could not be had
  }
  ReleaseDC(0, dc);
}

HPALETTE BuildIdentityPalette(RGBQUAD* colours) {
  LOGPALETTE256 palette = Empty();  // reserved colours a display does not supply stay black
  PALETTEENTRY* e = palette.palPalEntry;
  const HDC dc = GetDC(0);
  if (GetSystemPaletteUse(dc) == SYSPAL_NOSTATIC) {
    e[0] = PALETTEENTRY{0, 0, 0, 0};
    for (int i = 1; i < 255; ++i)
      e[i] = PALETTEENTRY{colours[i].rgbRed, colours[i].rgbGreen, colours[i].rgbBlue, PC_NOCOLLAPSE};
    e[255] = PALETTEENTRY{255, 255, 255, 0};
  } else {
    const auto numColors = static_cast<uint16_t>(GetDeviceCaps(dc, NUMCOLORS));
    GetSystemPaletteEntries(dc, 0, 256, e);
    // A count past 513 (a display without a palette reports -1) reserves nothing.
    const uint16_t r = numColors > 513 ? 0 : static_cast<uint16_t>(numColors / 2);
    uint16_t i = 0;
    for (; i < r && i < 256; ++i) e[i].peFlags = 0;
    for (; i < 256 - r; ++i)
      e[i] = PALETTEENTRY{colours[i].rgbRed, colours[i].rgbGreen, colours[i].rgbBlue, PC_NOCOLLAPSE};
    for (; i < 256; ++i) e[i].peFlags = 0;
  }
  ReleaseDC(0, dc);
  for (int i = 0; i < 256; ++i) {
    colours[i].rgbRed = e[i].peRed;
    colours[i].rgbGreen = e[i].peGreen;
    colours[i].rgbBlue = e[i].peBlue;
  }
  return CreatePalette(AsLogPalette(palette));
}
