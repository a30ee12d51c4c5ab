/*
 * Puts off-screen surfaces and a scaled copy on top of GDI, which owns the DCs, bitmaps and
 * pixels; nothing is kept here between calls. A caller needs a memory DC before it can make a
 * bitmap. The copy sees both DCs as Target views and writes straight into the destination's
 * pixels.
 */
#include "w31/wing.h"

#include <vector>

#include "gdi/gdi_internal.h"
#include "kernel/hooks_internal.h"

namespace trace = w31::trace;
namespace fault = w31::fault;

HDC WinGCreateDC() {
  trace::Emit("WING", "WinGCreateDC()");
  if (fault::Take("WinGCreateDC")) return 0;
  return w31::gdi::CreateMemoryDC();
}

HBITMAP WinGCreateBitmap(HDC dc, const BITMAPINFO256* info, HPSTR* bits) {
  trace::Emit("WING", "WinGCreateBitmap(0x%04X, %dx%d)", dc, info ? info->bmiHeader.biWidth : 0,
              info ? info->bmiHeader.biHeight : 0);
  if (fault::Take("WinGCreateBitmap")) return 0;
  if (!info || !bits || !w31::gdi::IsMemoryDC(dc)) return 0;  // for a WinG DC only
  FarPtr<uint8_t> made(*bits);
  // made starts as the caller's pointer, and its final value is stored back whether or not a
  // bitmap came out.
  const HBITMAP bmp = w31::gdi::CreateDibSection(info, &made);
  *bits = made.raw;
  return bmp;
}

BOOL16 WinGStretchBlt(HDC dst, int16_t x, int16_t y, int16_t w, int16_t h, HDC src, int16_t sx, int16_t sy, int16_t sw,
                      int16_t sh) {
  trace::Emit("WING", "WinGStretchBlt(0x%04X, %d, %d, %d, %d, 0x%04X, %d, %d, %d, %d)", dst, x, y, w, h, src, sx, sy,
              sw, sh);
  w31::gdi::Target from, to;
  if (!w31::gdi::DcTarget(src, &from) || !from.colours || !w31::gdi::DcTarget(dst, &to)) return 0;
  // An empty or negative size draws nothing, yet counts as success; there is no mirroring.
  if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return 1;
  // Straight indices when the surface's colours are the system palette's.
  PALETTEENTRY system[256];
  w31::gdi::GetSystemPalette(system);
  // Colours are matched once per call, so each pixel costs only a table lookup.
  uint8_t map[256];
  for (int i = 0; i < 256; ++i) {
    const RGBQUAD& c = from.colours[i];
    const bool same = c.rgbRed == system[i].peRed && c.rgbGreen == system[i].peGreen && c.rgbBlue == system[i].peBlue;
    map[i] = same ? static_cast<uint8_t>(i) : w31::gdi::NearestSlot(c.rgbRed, c.rgbGreen, c.rgbBlue);
  }
  for (int dy = 0; dy < h; ++dy) {
    const int ty = y + dy;
    if (ty < 0 || ty >= to.height) continue;
    // Stretching 100 rows to 200, dy 150 reads row 75. Scaling starts from the unclipped origin,
    // so clipping never shifts the picture.
    const int row = sy + static_cast<int>(int64_t{dy} * sh / h);  // in picture order, top first
    if (row < 0 || row >= from.height) continue;
    // In a bottom-up surface of 200 rows, picture row 0 is stored at row 199.
    const uint8_t* in = from.pixels + size_t(from.bottomUp ? from.height - 1 - row : row) * from.stride;
    uint8_t* out = to.pixels + size_t(ty) * to.stride;
    for (int dx = 0; dx < w; ++dx) {
      const int tx = x + dx;
      const int col = sx + static_cast<int>(int64_t{dx} * sw / w);
      if (tx < 0 || tx >= to.width || col < 0 || col >= from.width) continue;
      out[tx] = map[in[col]];
    }
  }
  return 1;
}

namespace {
const w31::ExportEntry kWingExports[] = {
    {1001, "WINGCREATEDC", w31::AsFarProc(&WinGCreateDC)},
    {1003, "WINGCREATEBITMAP", w31::AsFarProc(static_cast<WINGCREATEBITMAP>(&WinGCreateBitmap))},
    {1009, "WINGSTRETCHBLT", w31::AsFarProc(&WinGStretchBlt)},
};
}  // namespace

W31_MODULE(WING, kWingExports, nullptr, nullptr)
