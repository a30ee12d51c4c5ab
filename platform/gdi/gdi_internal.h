// Internal: where GDI and USER meet.
#pragma once

#include "gdi/gdi.h"

namespace w31::gdi {
// A window's pixels, from USER.
bool WindowTarget(HWND hwnd, Target* out);
// The screen's DC, for GetDC(NULL), and its release.
HDC CreateScreenDC();
void FreeDC(HDC dc);
bool IsMemoryDC(HDC dc);
// True while the simulated display journals GDI, USER and WinG calls.
bool DisplayJournaling();
// Name of a stock object for the journal, or null.
const char* StockName(HGDIOBJ h);
}  // namespace w31::gdi
