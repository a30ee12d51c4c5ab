// WinG's stretching copy: indices straight when the surface's colours are the
// system palette's, the nearest system slot otherwise.
#include "boss/fixture.h"
#include "w31/wing.h"

namespace {

using namespace boss_test;

int32_t Plain(HWND h, uint16_t m, uint16_t w, int32_t l) { return DefWindowProc(h, m, w, l); }

TEST_F(InDirectory, WinGMapsForeignColoursToTheNearestSlot) {
  WNDCLASS wc{};
  wc.lpfnWndProc = &Plain;
  wc.style = CS_OWNDC;
  wc.lpszClassName = "Probe";
  ASSERT_NE(RegisterClass(&wc), 0);
  const HWND hwnd = CreateWindow("Probe", "", WS_POPUP, 0, 0, 4, 2, 0, 0, 0, LPVOID{});
  ASSERT_NE(hwnd, 0);
  const HDC wing = WinGCreateDC();
  BITMAPINFO256 info{};
  info.bmiHeader = BITMAPINFOHEADER{40, 2, -1, 1, 8, BI_RGB, 0, 0, 0, 0, 0};  // 2 x 1, top-down
  PALETTEENTRY system[256];
  w31::gdi::GetSystemPalette(system);
  for (int i = 0; i < 256; ++i) info.bmiColors[i] = RGBQUAD{system[i].peBlue, system[i].peGreen, system[i].peRed, 0};
  FarPtr<uint8_t> bits;
  const HBITMAP bmp = WinGCreateBitmap(wing, &info, &bits);
  ASSERT_NE(bmp, 0);
  const HBITMAP old = SelectObject(wing, bmp);
  uint8_t* px = ResolveFar(bits, 4);
  px[0] = 20;   // slot 20: black in the system palette
  px[1] = 249;  // a static colour: red
  const HDC dc = GetDC(hwnd);
  ASSERT_EQ(WinGStretchBlt(dc, 0, 0, 4, 2, wing, 0, 0, 2, 1), 1);
  int w, h;
  EXPECT_EQ(w31::user::WindowPixels(hwnd, &w, &h), (std::vector<uint8_t>{20, 20, 249, 249, 20, 20, 249, 249}))
      << "the same colours: indices move straight, stretched 2 x 2";
  // Now the surface says index 20 is pure red: it goes to the system's red.
  DeleteObject(SelectObject(wing, old));
  info.bmiColors[20] = RGBQUAD{0, 0, 250, 0};
  const HBITMAP second = WinGCreateBitmap(wing, &info, &bits);
  ASSERT_NE(second, 0);
  SelectObject(wing, second);
  ResolveFar(bits, 2)[0] = 20;
  ResolveFar(bits, 2)[1] = 20;
  ASSERT_EQ(WinGStretchBlt(dc, 0, 0, 4, 2, wing, 0, 0, 2, 1), 1);
  EXPECT_EQ(w31::user::WindowPixels(hwnd, &w, &h)[0], 249) << "nearest to (250, 0, 0) is the static red";
  ReleaseDC(hwnd, dc);
  DeleteObject(SelectObject(wing, old));
  DeleteDC(wing);
  DestroyWindow(hwnd);
  EXPECT_EQ(w31::gdi::LiveObjects(), 0u);
}

}  // namespace
