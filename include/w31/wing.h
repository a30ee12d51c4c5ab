// WinG: off-screen 8-bit surfaces and a stretching copy onto a window. Reached
// by ordinal through GetProcAddress on the built-in module "WING":
//
//     HMODULE wing = GetModuleHandle("WING");
//     WINGCREATEDC createDC = (WINGCREATEDC)GetProcAddress(wing, MAKEINTRESOURCE(WING_ORD_CREATEDC));
//
// WING_ORD_CREATEBITMAP (1003) makes a surface from a BITMAPINFO (header and
// 256 colours): its pixel bytes are laid out as the header says (rows padded
// to 4 bytes, bottom-up for a positive biHeight), handed back as a huge
// pointer (HPSTR). WING_ORD_STRETCHBLT (1009) stretches (nearest pixel) from a
// WinG DC onto another DC; indices move straight when the surface's colours
// equal the system palette, else each colour goes to its nearest system slot.
#pragma once

#include "w31/gdi.h"

// The module's ordinals, for GetProcAddress(wing, MAKEINTRESOURCE(n)).
#define WING_ORD_CREATEDC 1001
#define WING_ORD_CREATEBITMAP 1003
#define WING_ORD_STRETCHBLT 1009

#pragma GCC visibility push(default)

typedef HDC (*WINGCREATEDC)(void);
typedef HBITMAP (*WINGCREATEBITMAP)(HDC dc, const BITMAPINFO256* info, HPSTR* bits);
typedef BOOL16 (*WINGSTRETCHBLT)(HDC dst, int16_t x, int16_t y, int16_t w, int16_t h, HDC src, int16_t sx, int16_t sy,
                                 int16_t sw, int16_t sh);

W31_BEGIN_C

// Interrupt time: none of these.

// A WinG DC (a memory DC, the stock bitmap selected): its handle, or 0 when
// none can be made.
HDC WinGCreateDC(void);
// A surface as info says, its pixels zeroed, their huge pointer stored in
// *bits: its handle (select it into the DC with SelectObject, delete it with
// DeleteObject), or 0, with *bits unchanged: a null info or bits, dc not a
// WinG DC, a header that is not 8-bit BI_RGB with one plane (biSize below
// 40), a width outside 1 to 32764 or a height of 0 or beyond 32767 either
// way, or no memory for the pixels.
HBITMAP WinGCreateBitmap(HDC dc, const BITMAPINFO256* info, HPSTR* bits);
// Stretches the sw by sh pixels at sx, sy of src's surface onto w by h at
// x, y of dst (see above), clipped to both. Returns 1 (nothing drawn for a
// size of 0 or below), or 0 when src is not a WinG DC with a surface
// selected or dst not a DC that can be drawn on (a window's, while the
// window lives, or a WinG DC with a surface).
BOOL16 WinGStretchBlt(HDC dst, int16_t x, int16_t y, int16_t w, int16_t h, HDC src, int16_t sx, int16_t sy, int16_t sw,
                      int16_t sh);

W31_END_C

#pragma GCC visibility pop

#ifdef __cplusplus
inline HBITMAP WinGCreateBitmap(HDC dc, const BITMAPINFO256* info, FarPtr<uint8_t>* bits) {
  HPSTR raw = bits ? bits->raw : 0;
  const HBITMAP bmp = WinGCreateBitmap(dc, info, bits ? &raw : nullptr);
  if (bits) bits->raw = raw;
  return bmp;
}
#endif
