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

// The layer's own GDI calls. Interrupt time: none of these.
namespace w31::gdi {

// The 20 static colours, slots 0-9 and 246-255.
extern const PALETTEENTRY kStaticColours[20];

// What the display reports and holds; the simulated display lets a test set
// it, the real one keeps the defaults.
struct DisplaySettings {
  uint16_t paletteUse = SYSPAL_STATIC;
  int16_t numColors = 20;
  bool hasPalette = true;  // false: GetSystemPaletteEntries supplies nothing
};
void SetDisplaySettings(const DisplaySettings& s);
DisplaySettings GetDisplaySettings();
// The system palette now, and a way for a test to script it.
void GetSystemPalette(PALETTEENTRY out[256]);
void SetSystemPalette(const PALETTEENTRY in[256]);
// Back to the state at start: static colours, free slots black, no objects.
void ResetDisplay();

// A device context's drawing target: 8-bit pixels, stride bytes a row, top
// row first. Window DCs draw into their window's pixels, memory DCs into a
// selected bitmap.
struct Target {
  uint8_t* pixels = nullptr;
  int width = 0, height = 0, stride = 0;
  bool bottomUp = false;
  const RGBQUAD* colours = nullptr;  // a bitmap's colour table, or null
};
// A DC that draws into the pixels given: USER makes one for a window, over
// the window's own pixels, which must outlive it.
HDC CreateWindowDC(const Target& pixels);
// The pixels a window DC drew into are going away (USER destroys their
// window): every DC over them draws nothing from now on.
void ForgetTarget(const uint8_t* pixels);
// The target of a DC (a window's pixels, or a memory DC's bitmap).
bool DcTarget(HDC dc, Target* out);
// Memory DCs and 8-bit DIB bitmaps, for WinG.
HDC CreateMemoryDC();
HBITMAP CreateDibSection(const BITMAPINFO256* info, FarPtr<uint8_t>* bits);
// The system slot nearest to a colour.
uint8_t NearestSlot(uint8_t r, uint8_t g, uint8_t b);
// Called whenever the system palette changes (the display repaints).
void OnSystemPaletteChange(void (*fn)());
// Number of live GDI objects (leak tests).
size_t LiveObjects();

}  // namespace w31::gdi
