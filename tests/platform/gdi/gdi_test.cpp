// GDI on its own: DCs over pixels they are given, palettes realized into the
// system palette, objects counted and released.
#include <gtest/gtest.h>

#include <vector>

#include "w31/gdi.h"
#include "gdi/gdi_internal.h"
#include "w31/wing.h"

namespace {

// Exercises GDI through its API: each test makes DCs over its own byte vectors or the screen,
// selects and realizes palettes or blits a bitmap, then checks return values, system palette slots
// and pixels. The system palette outlives a single call, so the fixture resets the display before
// each test. Afterwards the live object count must be zero, so a test has to free each DC and
// delete each palette or bitmap it made, or it fails in TearDown.
class Gdi : public ::testing::Test {
 protected:
  void SetUp() override { w31::gdi::ResetDisplay(); }
  void TearDown() override { EXPECT_EQ(w31::gdi::LiveObjects(), 0u) << "every object released"; }

  static HPALETTE Palette(const std::vector<PALETTEENTRY>& entries) {
    LOGPALETTE256 lp{0x300, static_cast<uint16_t>(entries.size()), {}};
    for (size_t i = 0; i < entries.size(); ++i) lp.palPalEntry[i] = entries[i];
    // The entries sit in a fixed 256-entry struct passed by cast; palNumEntries tells
    // CreatePalette how many of them count.
    return CreatePalette(reinterpret_cast<const LOGPALETTE*>(&lp));
  }
  static PALETTEENTRY Slot(int i) {
    // Copies the whole table on each call, so a read after RealizePalette shows the new state; i
    // must be 0 to 255.
    PALETTEENTRY s[256];
    w31::gdi::GetSystemPalette(s);
    return s[i];
  }
};

// Flags are left out on purpose: palettes here are made with PC_NOCOLLAPSE but compared with
// entries whose flags are 0.
bool Same(const PALETTEENTRY& a, const PALETTEENTRY& b) {
  return a.peRed == b.peRed && a.peGreen == b.peGreen && a.peBlue == b.peBlue;
}

TEST_F(Gdi, AtStartTheStaticColoursHoldTheirSlotsAndTheRestIsBlack) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(Same(Slot(i), w31::gdi::kStaticColours[i])) << i;
    // The 20 static colours are split between the two ends of the palette: i = 9 checks slot 9
    // against colour 9 and slot 255 against colour 19.
    EXPECT_TRUE(Same(Slot(246 + i), w31::gdi::kStaticColours[10 + i])) << 246 + i;
  }
  // The first, a middle and the last of the free slots 10 to 245.
  for (int i : {10, 128, 245}) EXPECT_TRUE(Same(Slot(i), PALETTEENTRY{0, 0, 0, 0})) << i;
  const HDC screen = w31::gdi::CreateScreenDC();
  struct Cap {
    int16_t index, value;
  };
  for (Cap c : {Cap{NUMCOLORS, 20},
                {RASTERCAPS, RC_PALETTE},
                {SIZEPALETTE, 256},
                {NUMRESERVED, 20},
                {BITSPIXEL, 8},
                {HORZRES, 0}})
    EXPECT_EQ(GetDeviceCaps(screen, c.index), c.value) << c.index;
  EXPECT_EQ(GetSystemPaletteUse(screen), SYSPAL_STATIC);
  w31::gdi::FreeDC(screen);
}

TEST_F(Gdi, RealizingGivesNoCollapseEntriesTheFreeSlotsInOrderAndMatchesTheRest) {
  const HPALETTE pal = Palette({{1, 2, 3, PC_NOCOLLAPSE},
                                {0xFF, 0x00, 0x00, 0},  // a static colour: matched, not given a slot
                                {4, 5, 6, PC_NOCOLLAPSE},
                                {1, 2, 3, 0}});  // the colour given to entry 0 just now
  ASSERT_NE(pal, 0);
  std::vector<uint8_t> pixels(4, 0);
  const HDC dc = w31::gdi::CreateWindowDC(w31::gdi::Target{pixels.data(), 4, 1, 4, false, nullptr});
  EXPECT_EQ(SelectPalette(dc, pal, FALSE), GetStockObject(DEFAULT_PALETTE));
  // Entries 0 and 2 take slots 10 and 11; entries 1 and 3 match colours already there, so four
  // entries change only two slots.
  EXPECT_EQ(RealizePalette(dc), 2) << "two slots changed";
  EXPECT_TRUE(Same(Slot(10), PALETTEENTRY{1, 2, 3, 0}));
  EXPECT_TRUE(Same(Slot(11), PALETTEENTRY{4, 5, 6, 0}));
  EXPECT_EQ(RealizePalette(dc), 0) << "again: nothing changes";
  // Puts the stock palette back so that pal is no longer selected in the DC when it is deleted
  // below.
  SelectPalette(dc, GetStockObject(DEFAULT_PALETTE), FALSE);
  EXPECT_EQ(RealizePalette(dc), 0) << "the default palette is the static colours";
  w31::gdi::FreeDC(dc);
  EXPECT_EQ(DeleteObject(pal), 1);
  EXPECT_EQ(DeleteObject(pal), 0) << "gone";
}

TEST_F(Gdi, WithoutStaticColoursTheFreeSlotsAreOneTo254) {
  w31::gdi::DisplaySettings s;
  s.paletteUse = SYSPAL_NOSTATIC;
  w31::gdi::SetDisplaySettings(s);
  // One entry more than the 254 free slots. The colours are equal, but PC_NOCOLLAPSE keeps them
  // from sharing a slot, so they fill 1 to 254 and the last entry must not spill into 0 or 255.
  std::vector<PALETTEENTRY> entries(255, PALETTEENTRY{7, 7, 7, PC_NOCOLLAPSE});
  const HPALETTE pal = Palette(entries);
  const HDC dc = w31::gdi::CreateScreenDC();
  SelectPalette(dc, pal, FALSE);
  RealizePalette(dc);
  EXPECT_TRUE(Same(Slot(1), PALETTEENTRY{7, 7, 7, 0}));
  EXPECT_TRUE(Same(Slot(254), PALETTEENTRY{7, 7, 7, 0}));
  EXPECT_TRUE(Same(Slot(0), w31::gdi::kStaticColours[0])) << "black stays";
  EXPECT_TRUE(Same(Slot(255), w31::gdi::kStaticColours[19])) << "white stays";
  w31::gdi::FreeDC(dc);
  DeleteObject(pal);
}

TEST_F(Gdi, BadPalettesAndHandlesAreRefused) {
  LOGPALETTE256 lp{0x300, 0, {}};
  EXPECT_EQ(CreatePalette(reinterpret_cast<const LOGPALETTE*>(&lp)), 0) << "no entries";
  // With one entry the count is acceptable, which leaves the version as the reason for the
  // refusal.
  lp.palNumEntries = 1;
  lp.palVersion = 0x200;
  EXPECT_EQ(CreatePalette(reinterpret_cast<const LOGPALETTE*>(&lp)), 0) << "version";
  EXPECT_EQ(CreatePalette(nullptr), 0);
  EXPECT_EQ(SelectPalette(0x1234, GetStockObject(DEFAULT_PALETTE), FALSE), 0) << "not a DC";
  EXPECT_EQ(DeleteObject(GetStockObject(WHITE_BRUSH)), 1) << "a stock object: yes, and it stays";
  EXPECT_NE(GetStockObject(WHITE_BRUSH), 0);
  EXPECT_EQ(DeleteDC(w31::gdi::CreateMemoryDC()), 1);
  const HDC screen = w31::gdi::CreateScreenDC();
  EXPECT_EQ(DeleteDC(screen), 0) << "DeleteDC is for memory DCs";
  w31::gdi::FreeDC(screen);
}

// A DC made over a pixel target draws into exactly those bytes.
TEST_F(Gdi, AWindowDcDrawsIntoThePixelsItWasGiven) {
  // Three rows of six bytes, all 0xEE. The target starts at the second row and is four wide, so
  // the first row and the last two bytes of each later row show any stray write.
  std::vector<uint8_t> pixels(6 * 3, 0xEE);
  const HDC window = w31::gdi::CreateWindowDC(w31::gdi::Target{pixels.data() + 6, 4, 2, 6, false, nullptr});
  w31::gdi::Target t;
  ASSERT_TRUE(w31::gdi::DcTarget(window, &t));
  EXPECT_EQ(t.pixels, pixels.data() + 6);
  EXPECT_EQ(t.stride, 6);
  const HDC wing = WinGCreateDC();
  BITMAPINFO256 info{};
  info.bmiHeader = BITMAPINFOHEADER{40, 1, 1, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
  PALETTEENTRY system[256];
  w31::gdi::GetSystemPalette(system);
  // The bitmap's colour table equals the system palette, so index 3 should reach the window as
  // byte 3. RGBQUAD stores blue first, hence the swapped order.
  for (int i = 0; i < 256; ++i) info.bmiColors[i] = RGBQUAD{system[i].peBlue, system[i].peGreen, system[i].peRed, 0};
  FarPtr<uint8_t> bits;
  const HBITMAP bmp = WinGCreateBitmap(wing, &info, &bits);
  ASSERT_NE(bmp, 0);
  // The bitmap that was selected before is kept, to be put back before bmp is deleted.
  const HBITMAP stock = SelectObject(wing, bmp);
  *ResolveFar(bits) = 3;
  // One source pixel is stretched to columns 1 and 2 over five rows; only rows 0 and 1 exist, so
  // bytes 7, 8, 13 and 14 of the vector change.
  ASSERT_EQ(WinGStretchBlt(window, 1, 0, 2, 5, wing, 0, 0, 1, 1), 1);          // taller than the target: clipped
  EXPECT_EQ(pixels, (std::vector<uint8_t>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,  //
                                          0xEE, 3, 3, 0xEE, 0xEE, 0xEE,        //
                                          0xEE, 3, 3, 0xEE, 0xEE, 0xEE}))
      << "two rows of four at stride 6, nothing outside them";
  SelectObject(wing, stock);
  DeleteObject(bmp);
  DeleteDC(wing);
  w31::gdi::FreeDC(window);
}

}  // namespace
