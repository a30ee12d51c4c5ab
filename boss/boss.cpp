// boss: covers the screen with BOSS.BMP in a borderless 640 x 480 pop-up
// window until the first key or mouse-button press.
#include "boss/boss_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "w31/wing.h"

// Zero until LoadBossBitmap succeeds, since a failed load leaves it untouched; the same block then
// describes the bitmap to WinG and supplies the palette's colours.
BITMAPINFO256 PictureInfo;
int16_t PictureWidth;
int16_t PictureHeight;
HPALETTE IdentityPalette;
// Non-zero only while the whole surface exists: PaintBoss and ReleaseBossSurface both test it
// before using the other surface handles.
HDC SurfaceDC;
HBITMAP SurfaceBitmap;
HBITMAP OldSurfaceBitmap;
FarPtr<uint8_t> SurfaceBits;

namespace {

constexpr int16_t kWidth = 640;
constexpr int16_t kHeight = 480;
const char kClassName[] = "Boss Key";
const char kTitle[] = "Boss Key Window";

// |low 16 bits|, in 16 bits.
int16_t Abs16(int32_t v) {
  // -480 gives 480. -32768 has no positive in 16 bits and comes back unchanged; SizeAcceptable
  // keeps it out of picture headers.
  const auto s = static_cast<int16_t>(v);
  return static_cast<int16_t>(s < 0 ? -s : s);
}

// WinG is reached by ordinal only.
FARPROC WinG(uint16_t ordinal) { return GetProcAddress(GetModuleHandle("WING"), MAKEINTRESOURCE(ordinal)); }

// Copies count bytes between two huge blocks, a 64 KB tile at a time: each
// pointer advances as a huge pointer, its selector stepping at every wrap.
void HugeCopy(FarPtr<uint8_t> to, FarPtr<uint8_t> from, uint32_t count) {
  while (count > 0) {
    // The chunk ends where the first of the two offsets wraps. With offsets 0 and 0x20 the first
    // chunk is 0xFFE0 bytes, the next 0x20, and so on, so neither memcpy crosses a tile.
    const uint32_t chunk = std::min({count, 0x10000u - to.offset(), 0x10000u - from.offset()});
    std::memcpy(ResolveFar(to, chunk), ResolveFar(from, chunk), chunk);
    to = HugeAdd(to, static_cast<int32_t>(chunk));
    from = HugeAdd(from, static_cast<int32_t>(chunk));
    count -= chunk;
  }
}

// Each path frees the loaded buffer, because the pixels end up in WinG's own bitmap. A missing
// picture or surface is not reported; the window simply opens without it.
void CreateBossSurface() {
  const FarPtr<uint8_t> buffer = LoadBossBitmap(&PictureInfo.bmiHeader, PictureInfo.bmiColors);
  PictureWidth = Abs16(PictureInfo.bmiHeader.biWidth);
  PictureHeight = Abs16(PictureInfo.bmiHeader.biHeight);
  ResetSystemPalette();
  IdentityPalette = BuildIdentityPalette(PictureInfo.bmiColors);

  SurfaceDC = reinterpret_cast<WINGCREATEDC>(WinG(WING_ORD_CREATEDC))();
  if (!SurfaceDC) {
    FreeBossBitmap(buffer);
    return;
  }
  HPSTR bits = 0;
  SurfaceBitmap = reinterpret_cast<WINGCREATEBITMAP>(WinG(WING_ORD_CREATEBITMAP))(SurfaceDC, &PictureInfo, &bits);
  SurfaceBits = FarPtr<uint8_t>(bits);
  if (!SurfaceBitmap) {
    DeleteDC(SurfaceDC);
    SurfaceDC = 0;
    FreeBossBitmap(buffer);
    return;
  }
  OldSurfaceBitmap = SelectObject(SurfaceDC, SurfaceBitmap);
  // biSizeImage was set by LoadBossBitmap to the padded size it allocated: 640 x 480 gives 307200
  // bytes, more than one 64 KB tile.
  if (buffer) HugeCopy(SurfaceBits, buffer, PictureInfo.bmiHeader.biSizeImage);
  FreeBossBitmap(buffer);
}

void PaintBoss(HWND hwnd) {
  PAINTSTRUCT ps;
  const HDC dc = BeginPaint(hwnd, &ps);
  // Without a surface BeginPaint and EndPaint still run, as they validate the window; otherwise
  // WM_PAINT would keep coming.
  if (SurfaceDC) {
    SelectPalette(dc, IdentityPalette, FALSE);
    RealizePalette(dc);
    reinterpret_cast<WINGSTRETCHBLT>(WinG(WING_ORD_STRETCHBLT))(dc, 0, 0, kWidth, kHeight, SurfaceDC, 0, 0,
                                                                PictureWidth, PictureHeight);
  }
  EndPaint(hwnd, &ps);
}

}  // namespace

void ReleaseBossSurface(void) {
  if (SurfaceDC) {
    // A bitmap cannot be deleted while selected into a DC, so the old one goes back first.
    SelectObject(SurfaceDC, OldSurfaceBitmap);
    DeleteObject(SurfaceBitmap);
    DeleteObject(IdentityPalette);
    DeleteDC(SurfaceDC);
  } else if (IdentityPalette) {
    // The palette is built before the surface, so it exists even when WinG gave none.
    DeleteObject(IdentityPalette);
  }
}

W31_EXPORT int32_t WNDPROC(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam) {
  switch (message) {
    case WM_CREATE: CreateBossSurface(); return 0;  // creation always goes on
    case WM_DESTROY: {
      // The last paint left the identity palette in our own DC: put the
      // default one back before the palette is deleted.
      const HDC dc = GetDC(hwnd);
      SelectPalette(dc, GetStockObject(DEFAULT_PALETTE), FALSE);
      ReleaseDC(hwnd, dc);
      ReleaseBossSurface();
      PostQuitMessage(0);
      return 0;
    }
    case WM_ACTIVATE:
      InvalidateRect(hwnd, nullptr, FALSE);  // repaint all, no erase
      return 1;
    case WM_PAINT: PaintBoss(hwnd); return 0;
    case WM_KEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    // DestroyWindow sends WM_DESTROY before it returns, and the quit message posted there ends
    // WinMain's loop.
    case WM_MBUTTONDOWN: DestroyWindow(hwnd); return 0;
    default: return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

int16_t WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int16_t nCmdShow) {
  (void)lpCmdLine;
  if (hPrevInstance) return 0;  // a copy runs already

  RECT desktop;
  GetWindowRect(GetDesktopWindow(), &desktop);
  const auto w = static_cast<int16_t>(desktop.right - desktop.left);
  const auto h = static_cast<int16_t>(desktop.bottom - desktop.top);
  const auto x = static_cast<int16_t>(static_cast<int16_t>(Abs16(w) - kWidth) / 2);
  const auto y = static_cast<int16_t>(static_cast<int16_t>(Abs16(h) - kHeight) / 2);

  WNDCLASS wc{};
  // With CS_OWNDC the window keeps one DC, so the palette PaintBoss selects stays in it between
  // paints.
  wc.style = CS_OWNDC | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &WNDPROC;
  wc.hInstance = hInstance;
  wc.hCursor = LoadCursor(0, MAKEINTRESOURCE(IDC_ARROW));
  wc.hbrBackground = GetStockObject(WHITE_BRUSH);
  wc.lpszClassName = kClassName;
  if (!RegisterClass(&wc)) {
    std::fprintf(stderr, "boss: cannot register the window class\n");
    return 1;
  }
  const HWND hwnd = CreateWindow(kClassName, kTitle, WS_POPUP, x, y, kWidth, kHeight, 0, 0, hInstance, LPVOID{});
  if (!hwnd) {
    const std::string why = w31::user::LastDisplayError();
    std::fprintf(stderr, "boss: cannot create the window%s%s\n", why.empty() ? "" : ": ", why.c_str());
    UnregisterClass(kClassName, hInstance);
    return 1;
  }
  ShowWindow(hwnd, nCmdShow);
  // Paints at once, without waiting for the message loop.
  UpdateWindow(hwnd);

  MSG msg;
  while (GetMessage(&msg, 0, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  UnregisterClass(kClassName, hInstance);
  return 0;
}

namespace {
const w31::ExportEntry kBossExports[] = {
    {1, "WNDPROC", w31::AsFarProc(&WNDPROC)},
};
}  // namespace

W31_MODULE(BOSS, kBossExports, nullptr, nullptr)
