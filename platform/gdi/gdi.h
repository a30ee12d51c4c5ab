// GDI over an emulated 8-bit palette display: a 256-entry system palette with
// the 20 static colours at slots 0-9 and 246-255 (SYSPAL_STATIC, NUMCOLORS
// 20, RC_PALETTE). Windows draw 8-bit pixels; the display shows them through
// the system palette.
//
// Realizing a palette in the foreground gives its PC_NOCOLLAPSE entries the
// free slots (10 to 245) in order and matches every other entry to a colour
// already there, so a palette laid out like the system palette (an identity
// palette) maps entry i to slot i.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel.h"

#pragma GCC visibility push(default)

struct RECT {
  int16_t left, top, right, bottom;
};

struct PALETTEENTRY {
  uint8_t peRed, peGreen, peBlue, peFlags;
};

struct LOGPALETTE {
  uint16_t palVersion;
  uint16_t palNumEntries;
  PALETTEENTRY palPalEntry[1];  // palNumEntries of them
};

// Room for a whole 256-entry logical palette.
struct LOGPALETTE256 {
  uint16_t palVersion;
  uint16_t palNumEntries;
  PALETTEENTRY palPalEntry[256];
};

struct RGBQUAD {
  uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};

#pragma pack(push, 1)
struct BITMAPFILEHEADER {
  uint16_t bfType;
  uint32_t bfSize;
  uint16_t bfReserved1;
  uint16_t bfReserved2;
  uint32_t bfOffBits;
};
#pragma pack(pop)

struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};

struct BITMAPINFO256 {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[256];
};

static_assert(sizeof(BITMAPFILEHEADER) == 14 && sizeof(BITMAPINFOHEADER) == 40 && sizeof(RGBQUAD) == 4);
static_assert(sizeof(BITMAPINFO256) == 40 + 1024 && sizeof(PALETTEENTRY) == 4);

inline constexpr uint8_t PC_RESERVED = 0x01;
inline constexpr uint8_t PC_EXPLICIT = 0x02;
inline constexpr uint8_t PC_NOCOLLAPSE = 0x04;

inline constexpr uint16_t SYSPAL_ERROR = 0;
inline constexpr uint16_t SYSPAL_STATIC = 1;
inline constexpr uint16_t SYSPAL_NOSTATIC = 2;

inline constexpr int16_t HORZRES = 8;
inline constexpr int16_t VERTRES = 10;
inline constexpr int16_t BITSPIXEL = 12;
inline constexpr int16_t NUMCOLORS = 24;
inline constexpr int16_t RASTERCAPS = 38;
inline constexpr int16_t SIZEPALETTE = 104;
inline constexpr int16_t NUMRESERVED = 106;
inline constexpr int16_t RC_PALETTE = 0x0100;

inline constexpr int16_t WHITE_BRUSH = 0;
inline constexpr int16_t BLACK_BRUSH = 4;
inline constexpr int16_t DEFAULT_PALETTE = 15;

inline constexpr uint32_t BI_RGB = 0;

// Palettes, DCs and the display's capabilities. Interrupt time: none of
// these (GDI's objects are kept under a lock).
HPALETTE CreatePalette(const LOGPALETTE* lp);
HPALETTE SelectPalette(HDC dc, HPALETTE pal, BOOL16 forceBackground);
uint16_t RealizePalette(HDC dc);  // entries that changed in the system palette
BOOL16 DeleteObject(HGDIOBJ obj);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj);
BOOL16 DeleteDC(HDC dc);
HGDIOBJ GetStockObject(int16_t which);
int16_t GetDeviceCaps(HDC dc, int16_t index);
uint16_t GetSystemPaletteUse(HDC dc);
uint16_t GetSystemPaletteEntries(HDC dc, uint16_t start, uint16_t count, PALETTEENTRY* out);
uint16_t GetPaletteEntries(HPALETTE pal, uint16_t start, uint16_t count, PALETTEENTRY* out);

#pragma GCC visibility pop
