// The boss-key cover screen: the window program, the picture loader and the
// identity palette, and the program's state they share.
#pragma once

#include <cstdint>

#include "w31/gdi.h"
#include "w31/kernel.h"
#include "w31/user.h"

// Program state, in static data, zero at start, serving the one window.
extern BITMAPINFO256 PictureInfo;
extern int16_t PictureWidth;
extern int16_t PictureHeight;
extern HPALETTE IdentityPalette;
extern HDC SurfaceDC;
extern HBITMAP SurfaceBitmap;
extern HBITMAP OldSurfaceBitmap;
extern FarPtr<uint8_t> SurfaceBits;

extern "C" int32_t WNDPROC(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam);
void ReleaseBossSurface(void);

// Reads "BOSS.BMP" into the header and colour table given, and returns a new
// pixel buffer (one block, possibly over 64 KB, the caller's to free with
// FreeBossBitmap), or null with neither destination written.
FarPtr<uint8_t> LoadBossBitmap(BITMAPINFOHEADER* header, RGBQUAD* colours);
void FreeBossBitmap(FarPtr<uint8_t> buffer);

void ResetSystemPalette(void);
HPALETTE BuildIdentityPalette(RGBQUAD* colours);
