// Internal: what GDI offers the layer's other modules (USER and WinG), and
// the calls through which the tests set and read the display (reached
// through the layer's internal build).
#pragma once

#include <cstddef>

#include "w31/gdi.h"

#pragma GCC visibility push(default)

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

namespace w31::gdi {
// The screen's DC, for GetDC(NULL), and its release.
HDC CreateScreenDC();
void FreeDC(HDC dc);
bool IsMemoryDC(HDC dc);
// Name of a stock object for the journal, or null.
const char* StockName(HGDIOBJ h);
}  // namespace w31::gdi

#pragma GCC visibility pop
