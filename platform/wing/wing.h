// WinG: off-screen 8-bit surfaces and a stretching copy onto a window. Reached
// by ordinal through GetProcAddress on the built-in module "WING":
//
//     HMODULE wing = GetModuleHandle("WING");
//     auto createDC = reinterpret_cast<WINGCREATEDC>(GetProcAddress(wing, MAKEINTRESOURCE(1001)));
//
// 1003 makes a surface from a BITMAPINFO (header and 256 colours): its pixel
// bytes are laid out as the header says (rows padded to 4 bytes, bottom-up
// for a positive biHeight), handed back as a huge far pointer. 1009 stretches
// (nearest pixel) from a WinG DC onto another DC; indices move straight when
// the surface's colours equal the system palette, else each colour goes to
// its nearest system slot.
#pragma once

#include "gdi/gdi.h"

#pragma GCC visibility push(default)

using WINGCREATEDC = HDC (*)();
using WINGCREATEBITMAP = HBITMAP (*)(HDC dc, const BITMAPINFO256* info, FarPtr<uint8_t>* bits);
using WINGSTRETCHBLT = BOOL16 (*)(HDC dst, int16_t x, int16_t y, int16_t w, int16_t h, HDC src, int16_t sx,
                                  int16_t sy, int16_t sw, int16_t sh);

// Interrupt time: none of these.
HDC WinGCreateDC();
HBITMAP WinGCreateBitmap(HDC dc, const BITMAPINFO256* info, FarPtr<uint8_t>* bits);
BOOL16 WinGStretchBlt(HDC dst, int16_t x, int16_t y, int16_t w, int16_t h, HDC src, int16_t sx, int16_t sy,
                      int16_t sw, int16_t sh);

#pragma GCC visibility pop
