// WinG as a program reaches it: the built-in module's ordinals, surfaces laid
// out as their header says, and a stretching copy that stays inside both DCs.
#include <gtest/gtest.h>

#include <vector>

#include "gdi/gdi_internal.h"
#include "w31/kernel.h"
#include "w31/wing.h"

namespace {

// Exercises WinG through entry points looked up by ordinal, as a program would, and checks the
// surfaces and copies they produce. SetUp fetches the entries and gives the shared header block
// the system palette; a test then fills in the size, creates a surface, selects it into a WinG DC
// and looks at its memory through the far pointer or the DC's target. The stock bitmap has to be
// selected back before the surface is deleted, and the DCs freed, because TearDown expects no live
// GDI object.
class WinG : public ::testing::Test {
 protected:
  void SetUp() override {
    w31::gdi::ResetDisplay();
    const HMODULE wing = GetModuleHandle("WING");
    ASSERT_NE(wing, 0) << "built into the layer";
    createDC = reinterpret_cast<WINGCREATEDC>(GetProcAddress(wing, MAKEINTRESOURCE(WING_ORD_CREATEDC)));
    createBitmapEntry =
        reinterpret_cast<WINGCREATEBITMAP>(GetProcAddress(wing, MAKEINTRESOURCE(WING_ORD_CREATEBITMAP)));
    stretch = reinterpret_cast<WINGSTRETCHBLT>(GetProcAddress(wing, MAKEINTRESOURCE(WING_ORD_STRETCHBLT)));
    ASSERT_TRUE(createDC && createBitmapEntry && stretch);
    PALETTEENTRY system[256];
    w31::gdi::GetSystemPalette(system);
    // RGBQUAD is ordered blue, green, red. With colours equal to the system palette's, the copy
    // keeps indices as they are, so a source 10 arrives as 10.
    for (int i = 0; i < 256; ++i) info.bmiColors[i] = RGBQUAD{system[i].peBlue, system[i].peGreen, system[i].peRed, 0};
  }
  void TearDown() override { EXPECT_EQ(w31::gdi::LiveObjects(), 0u); }

  // An uncompressed 8-bit header with one plane; a negative h asks for top-down rows.
  void Header(int32_t w, int32_t h) { info.bmiHeader = BITMAPINFOHEADER{40, w, h, 1, 8, BI_RGB, 0, 0, 0, 0, 0}; }

  WINGCREATEDC createDC = nullptr;
  WINGCREATEBITMAP createBitmapEntry = nullptr;
  // The entry, its surface's pointer given back typed.
  HBITMAP createBitmap(HDC dc, const BITMAPINFO256* bi, FarPtr<uint8_t>* bits) const {
    HPSTR raw = bits->raw;
    const HBITMAP bmp = createBitmapEntry(dc, bi, &raw);
    bits->raw = raw;
    return bmp;
  }
  WINGSTRETCHBLT stretch = nullptr;
  BITMAPINFO256 info{};
};

TEST_F(WinG, OrdinalsAndNamesReachTheSameEntries) {
  const HMODULE wing = GetModuleHandle("wing.dll");
  EXPECT_EQ(GetProcAddress(wing, "WINGCREATEDC"), reinterpret_cast<FARPROC>(createDC));
  EXPECT_EQ(GetProcAddress(wing, "WINGSTRETCHBLT"), reinterpret_cast<FARPROC>(stretch));
  EXPECT_EQ(GetProcAddress(wing, MAKEINTRESOURCE(1002)), nullptr);
}

struct Layout {
  int32_t width, height;
  // Width rounded up to a multiple of 4: 1 gives 4, 5 gives 8, and 1000 stays 1000.
  int stride;
  bool bottomUp;
};

TEST_F(WinG, ASurfaceIsLaidOutAsItsHeaderSays) {
  // The last case is 1000 by 70, or 70000 bytes, more than one 64 KB segment holds, so its far
  // pointer must carry on into a second one.
  for (Layout c : {Layout{1, 1, 4, true}, {5, 3, 8, true}, {8, -2, 8, false}, {70000 / 70, 70, 1000, true}}) {
    const HDC dc = createDC();
    Header(c.width, c.height);
    FarPtr<uint8_t> bits;
    const HBITMAP bmp = createBitmap(dc, &info, &bits);
    ASSERT_NE(bmp, 0) << c.width;
    const HBITMAP stock = SelectObject(dc, bmp);
    w31::gdi::Target t;
    ASSERT_TRUE(w31::gdi::DcTarget(dc, &t));
    EXPECT_EQ(t.stride, c.stride) << c.width;
    EXPECT_EQ(t.bottomUp, c.bottomUp) << c.width;
    const uint32_t size = uint32_t(c.stride) * uint32_t(c.height < 0 ? -c.height : c.height);
    EXPECT_TRUE(FarValid(bits, size)) << "every row addressable through the far pointer";
    // HugeAdd carries into the next segment where a plain 16-bit offset would wrap round. For 5 by
    // 3 the size is 8 * 3 = 24, so byte 24 must already be invalid.
    EXPECT_FALSE(FarValid(HugeAdd(bits, static_cast<int32_t>(size)), 1)) << "and not a byte more";
    SelectObject(dc, stock);
    DeleteObject(bmp);
    DeleteDC(dc);
  }
}

TEST_F(WinG, BadSurfacesAreRefused) {
  const HDC dc = createDC();
  FarPtr<uint8_t> bits;
  struct Bad {
    const char* what;
    BITMAPINFOHEADER h;
  };
  // Each entry spoils one field of an otherwise acceptable 4 by 4 header, so a refusal points at
  // that field.
  for (Bad b : {Bad{"4 bits", {40, 4, 4, 1, 4, BI_RGB, 0, 0, 0, 0, 0}},
                {"compressed", {40, 4, 4, 1, 8, 1, 0, 0, 0, 0, 0}},
                {"two planes", {40, 4, 4, 2, 8, BI_RGB, 0, 0, 0, 0, 0}},
                {"no width", {40, 0, 4, 1, 8, BI_RGB, 0, 0, 0, 0, 0}},
                {"no height", {40, 4, 0, 1, 8, BI_RGB, 0, 0, 0, 0, 0}},
                {"short header", {12, 4, 4, 1, 8, BI_RGB, 0, 0, 0, 0, 0}}}) {
    info.bmiHeader = b.h;
    EXPECT_EQ(createBitmap(dc, &info, &bits), 0) << b.what;
  }
  // A good header again, which leaves the kind of DC as the only reason to refuse.
  Header(4, 4);
  const HDC screen = w31::gdi::CreateScreenDC();
  EXPECT_EQ(createBitmap(screen, &info, &bits), 0) << "for a WinG DC only";
  w31::gdi::FreeDC(screen);
  DeleteDC(dc);
}

// Bottom-up rows are copied in picture order, and a copy that runs past
// either DC's edges writes only inside the destination.
TEST_F(WinG, StretchingKeepsPictureOrderAndClipsAtBothEdges) {
  const HDC src = createDC();
  Header(2, 2);  // bottom-up: memory row 0 is the picture's bottom row
  FarPtr<uint8_t> bits;
  const HBITMAP bmp = createBitmap(src, &info, &bits);
  const HBITMAP stock = SelectObject(src, bmp);
  uint8_t* m = ResolveFar(bits, 8);
  m[0] = 30, m[1] = 31;  // bottom row
  // Rows are 4 bytes apart although only 2 are used, so the second row starts at m[4].
  m[4] = 10, m[5] = 11;  // top row
  std::vector<uint8_t> out(3 * 3, 0);
  // The DC draws straight into out, which must outlive it and keep its size.
  const HDC dst = w31::gdi::CreateWindowDC(w31::gdi::Target{out.data(), 3, 3, 3, false, nullptr});
  // The 4 by 4 destination starts at x = -1, so visible columns 0, 1 and 2 are its columns 1, 2
  // and 3, which read source columns 0, 1 and 1. Rows 1 and 2 both read the top source row; the
  // two made from the bottom row fall below the edge, so 30 and 31 never appear.
  ASSERT_EQ(stretch(dst, -1, 1, 4, 4, src, 0, 0, 2, 2), 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0,     //
                                       10, 11, 11,  //
                                       10, 11, 11}))
      << "doubled, shifted one left and one down, cut at the right and bottom";
  EXPECT_EQ(stretch(dst, 0, 0, 0, 3, src, 0, 0, 2, 2), 1) << "an empty copy is not an error";
  EXPECT_EQ(stretch(dst, 0, 0, 3, 3, dst, 0, 0, 2, 2), 0) << "the source must be a WinG surface";
  SelectObject(src, stock);
  DeleteObject(bmp);
  DeleteDC(src);
  w31::gdi::FreeDC(dst);
}

}  // namespace
