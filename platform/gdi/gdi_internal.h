// Internal: what GDI offers the layer's other modules (USER and WinG).
#pragma once

#include "gdi/gdi.h"

namespace w31::gdi {
// The screen's DC, for GetDC(NULL), and its release.
HDC CreateScreenDC();
void FreeDC(HDC dc);
bool IsMemoryDC(HDC dc);
// Name of a stock object for the journal, or null.
const char* StockName(HGDIOBJ h);
}  // namespace w31::gdi
