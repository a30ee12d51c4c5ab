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

#include "kernel/kernel.h"

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

#pragma GCC visibility push(default)

typedef struct RECT {
  int16_t left, top, right, bottom;
} RECT;

typedef struct PALETTEENTRY {
  uint8_t peRed, peGreen, peBlue, peFlags;
} PALETTEENTRY;

typedef struct LOGPALETTE {
  uint16_t palVersion;
  uint16_t palNumEntries;
  PALETTEENTRY palPalEntry[1];  // palNumEntries of them
} LOGPALETTE;

// Room for a whole 256-entry logical palette.
typedef struct LOGPALETTE256 {
  uint16_t palVersion;
  uint16_t palNumEntries;
  PALETTEENTRY palPalEntry[256];
} LOGPALETTE256;

typedef struct RGBQUAD {
  uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
} RGBQUAD;

#pragma pack(push, 1)
typedef struct BITMAPFILEHEADER {
  uint16_t bfType;
  uint32_t bfSize;
  uint16_t bfReserved1;
  uint16_t bfReserved2;
  uint32_t bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

typedef struct BITMAPINFOHEADER {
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
} BITMAPINFOHEADER;

typedef struct BITMAPINFO256 {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[256];
} BITMAPINFO256;

W31_STATIC_ASSERT(sizeof(BITMAPFILEHEADER) == 14 && sizeof(BITMAPINFOHEADER) == 40 && sizeof(RGBQUAD) == 4,
                  "the bitmap headers' sizes");
W31_STATIC_ASSERT(sizeof(BITMAPINFO256) == 40 + 1024 && sizeof(PALETTEENTRY) == 4, "the colour tables' sizes");

#define PC_RESERVED 0x01
#define PC_EXPLICIT 0x02
#define PC_NOCOLLAPSE 0x04

#define SYSPAL_ERROR 0
#define SYSPAL_STATIC 1
#define SYSPAL_NOSTATIC 2

#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define NUMCOLORS 24
#define RASTERCAPS 38
#define SIZEPALETTE 104
#define NUMRESERVED 106
#define RC_PALETTE 0x0100

#define WHITE_BRUSH 0
#define BLACK_BRUSH 4
#define DEFAULT_PALETTE 15

#define BI_RGB 0u

W31_BEGIN_C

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

W31_END_C

#pragma GCC visibility pop
