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

#include "w31/kernel.h"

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

// A logical palette of lp's entries: its handle, or 0 for a null lp, a
// palVersion other than 0x300, or palNumEntries outside 1 to 256.
HPALETTE CreatePalette(const LOGPALETTE* lp);
// Selects pal into dc (forceBackground is not used): returns the palette
// selected before, or 0, with nothing selected, when dc is not a DC or pal
// not a palette.
HPALETTE SelectPalette(HDC dc, HPALETTE pal, BOOL16 forceBackground);
// Realizes dc's palette in the foreground (see above). Returns the number of
// system palette entries that changed; 0 when none did, and for a dc that is
// not a DC or holds the stock palette.
uint16_t RealizePalette(HDC dc);
// Deletes a palette or a bitmap (a bitmap's memory is freed). Returns 1, and
// 1 for a stock object, which stays; 0 for a DC (DeleteDC) or a handle that
// is not an object.
BOOL16 DeleteObject(HGDIOBJ obj);
// Selects bitmap obj into the memory DC dc: returns the bitmap selected
// before (0 for none); 0, with nothing selected, when dc is not a memory DC
// or obj not a bitmap.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj);
// Deletes a memory DC (a WinG DC): 1, or 0 for any other handle (a window's
// DC goes back with ReleaseDC or EndPaint).
BOOL16 DeleteDC(HDC dc);
// WHITE_BRUSH, BLACK_BRUSH or DEFAULT_PALETTE; 0 for any other.
HGDIOBJ GetStockObject(int16_t which);
// The display's: NUMCOLORS (20, the static colours), RASTERCAPS
// (RC_PALETTE), SIZEPALETTE (256), NUMRESERVED (20), BITSPIXEL (8); 0 for any
// other index, HORZRES and VERTRES among them (GetWindowRect of the desktop
// gives the size). dc is not used.
int16_t GetDeviceCaps(HDC dc, int16_t index);
// SYSPAL_STATIC or SYSPAL_NOSTATIC, the display's setting. dc is not used.
uint16_t GetSystemPaletteUse(HDC dc);
// Copies system palette entries start to start + count - 1 (those below
// 256) to out; returns how many were copied: 0 for a null out or a display
// without a palette. dc is not used.
uint16_t GetSystemPaletteEntries(HDC dc, uint16_t start, uint16_t count, PALETTEENTRY* out);
// The same from a logical palette, up to its last entry; 0 for a null out or
// a pal that is not a palette.
uint16_t GetPaletteEntries(HPALETTE pal, uint16_t start, uint16_t count, PALETTEENTRY* out);

W31_END_C

#pragma GCC visibility pop
