// ResetSystemPalette and BuildIdentityPalette on the emulated display.
#include "boss/fixture.h"

namespace {

using namespace boss_test;

// Checks how a 256-entry colour table becomes a palette whose entry i lands in display slot i, and
// how the display is blackened beforehand. BuildIdentityPalette both reads and rewrites the
// fixture's table, so the table must be filled again before another build, and expected picture
// colours are computed from the index instead of read back. Display settings have to be in force
// before the build. The checks compare palette entries, the rewritten table and the display's
// slots, or read the journal of calls after making one fail.
class Palette : public InDirectory {
 protected:
  RGBQUAD colours[256];
  void SetUp() override {
    InDirectory::SetUp();
    FillColours();
  }
  void FillColours() {
    // RGBQUAD runs blue, green, red, reserved, so entry 100 is blue 100, green 155, red 50,
    // reserved 0x31. The three colours differ in their rules, which makes a swapped channel show.
    for (int i = 0; i < 256; ++i) colours[i] = RGBQUAD{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), uint8_t(i ^ 0x55)};
  }
  std::vector<PALETTEENTRY> Entries(HPALETTE p) const {
    std::vector<PALETTEENTRY> e(256);
    EXPECT_EQ(GetPaletteEntries(p, 0, 256, e.data()), 256);
    return e;
  }
  // Reads the display anew on every call, so the answer changes once a palette is realized. i must
  // be 0 to 255.
  static PALETTEENTRY System(int i) {
    PALETTEENTRY s[256];
    w31::gdi::GetSystemPalette(s);
    return s[i];
  }
  // Entry i holds the system colour of slot i, flags 0.
  static bool IsSystem(const PALETTEENTRY& e, int i) {
    const PALETTEENTRY s = System(i);
    return e.peRed == s.peRed && e.peGreen == s.peGreen && e.peBlue == s.peBlue && e.peFlags == 0;
  }
  // Works from the fill formula, not from colours, so it holds only for a table that FillColours
  // filled before the build.
  bool IsPicture(const PALETTEENTRY& e, int i) const {
    return e.peRed == uint8_t(i / 2) && e.peGreen == uint8_t(255 - i) && e.peBlue == uint8_t(i) &&
           e.peFlags == PC_NOCOLLAPSE;
  }
  // The colour table agrees with the palette; rgbReserved is as it was.
  void ExpectTableMatches(const std::vector<PALETTEENTRY>& e) const {
    for (int i = 0; i < 256; ++i) {
      EXPECT_EQ(colours[i].rgbRed, e[i].peRed) << i;
      EXPECT_EQ(colours[i].rgbGreen, e[i].peGreen) << i;
      EXPECT_EQ(colours[i].rgbBlue, e[i].peBlue) << i;
      EXPECT_EQ(colours[i].rgbReserved, uint8_t(i ^ 0x55)) << i;
    }
  }
};

struct ReservedCase {
  int16_t numColors;
  int reserved;  // entries at each end from the system palette
};

TEST_F(Palette, StaticColoursKeepTheirSlots) {
  // Half of NUMCOLORS, rounded down, is kept at each end: 21 gives 10, and 1 gives 0. At 256, 300
  // and 513 the ends meet at 128 and no picture entry is left; 514 and -1 reserve nothing.
  for (ReservedCase c :
       {ReservedCase{20, 10}, {21, 10}, {0, 0}, {1, 0}, {256, 128}, {300, 128}, {513, 128}, {514, 0}, {-1, 0}}) {
    w31::gdi::ResetDisplay();
    // The previous round's build wrote system colours into the table; left there, they would fail
    // IsPicture in a round that reserves fewer entries.
    FillColours();
    w31::gdi::DisplaySettings d;
    d.numColors = c.numColors;
    w31::gdi::SetDisplaySettings(d);
    const HPALETTE p = BuildIdentityPalette(colours);
    ASSERT_NE(p, 0);
    const auto e = Entries(p);
    for (int i = 0; i < 256; ++i) {
      // With 10 reserved these are entries 0 to 9 and 246 to 255.
      const bool system = i < c.reserved || i >= 256 - c.reserved;
      EXPECT_TRUE(system ? IsSystem(e[i], i) : IsPicture(e[i], i)) << "NUMCOLORS " << c.numColors << ", entry " << i;
    }
    ExpectTableMatches(e);
    DeleteObject(p);
  }
}

TEST_F(Palette, NoStaticGivesBlackAndWhiteAtTheEnds) {
  w31::gdi::DisplaySettings d;
  d.paletteUse = SYSPAL_NOSTATIC;
  w31::gdi::SetDisplaySettings(d);
  const HPALETTE p = BuildIdentityPalette(colours);
  const auto e = Entries(p);
  // The OR is zero only if all four fields are.
  EXPECT_EQ(e[0].peRed | e[0].peGreen | e[0].peBlue | e[0].peFlags, 0);
  EXPECT_TRUE(e[255].peRed == 255 && e[255].peGreen == 255 && e[255].peBlue == 255 && e[255].peFlags == 0);
  for (int i = 1; i < 255; ++i) EXPECT_TRUE(IsPicture(e[i], i)) << i;
  ExpectTableMatches(e);
  EXPECT_TRUE(Calls("GetSystemPaletteEntries").empty()) << "the system palette is not read";
}

TEST_F(Palette, ADisplayThatSuppliesNoPaletteLeavesTheReservedEntriesBlack) {
  w31::gdi::DisplaySettings d;
  d.hasPalette = false;
  w31::gdi::SetDisplaySettings(d);
  const auto e = Entries(BuildIdentityPalette(colours));
  EXPECT_EQ(e[3].peRed | e[3].peGreen | e[3].peBlue, 0);
  EXPECT_EQ(e[250].peRed | e[250].peGreen | e[250].peBlue, 0);
  EXPECT_TRUE(IsPicture(e[100], 100));
}

TEST_F(Palette, AZeroTableStillGivesAPalette) {
  std::memset(colours, 0, sizeof colours);
  const HPALETTE p = BuildIdentityPalette(colours);
  ASSERT_NE(p, 0);
  EXPECT_EQ(Entries(p)[100].peFlags, PC_NOCOLLAPSE);
  EXPECT_EQ(colours[100].rgbRed | colours[100].rgbGreen | colours[100].rgbBlue, 0);
  EXPECT_EQ(colours[255].rgbRed, 255) << "white from the system";
}

TEST_F(Palette, AFailedCreateReturnsZeroAfterRewritingTheTable) {
  w31::sim::FailNext("CreatePalette");
  EXPECT_EQ(BuildIdentityPalette(colours), 0);
  // The fill gave slot 0 a green of 255, so black here proves the table was rewritten before the
  // creation failed.
  EXPECT_EQ(colours[0].rgbRed | colours[0].rgbGreen | colours[0].rgbBlue, 0) << "slot 0 is black";
  EXPECT_EQ(colours[50].rgbBlue, 50);
}

TEST_F(Palette, RealizedItMapsEveryEntryToItsOwnSlot) {
  ResetSystemPalette();
  for (int i = 10; i < 246; ++i) {
    const PALETTEENTRY s = System(i);
    ASSERT_EQ(s.peRed | s.peGreen | s.peBlue, 0) << "free slot " << i << " black after the reset";
  }
  const HPALETTE p = BuildIdentityPalette(colours);
  const HDC dc = GetDC(0);
  // FALSE selects it as a foreground palette, so that realizing it may claim the free slots.
  SelectPalette(dc, p, FALSE);
  RealizePalette(dc);
  ReleaseDC(0, dc);
  for (int i = 0; i < 256; ++i) {
    const PALETTEENTRY s = System(i);
    EXPECT_TRUE(s.peRed == colours[i].rgbRed && s.peGreen == colours[i].rgbGreen && s.peBlue == colours[i].rgbBlue)
        << "slot " << i;
  }
}

TEST_F(Palette, ResetRealizesBlackAndGivesEverythingBack) {
  w31::sim::ClearJournal();
  ResetSystemPalette();
  const auto j = Journal();
  ASSERT_EQ(j.size(), 7u);
  EXPECT_EQ(j[0].substr(0, 6), "GetDC(");
  EXPECT_EQ(j[1], "CreatePalette(256 entries)");
  EXPECT_EQ(j[2].substr(0, 14), "SelectPalette(");
  EXPECT_EQ(j[3].substr(0, 15), "RealizePalette(");
  // The second selection takes the black palette out of the DC before it is deleted; GDI objects
  // must not be deleted while selected.
  EXPECT_EQ(j[4].substr(0, 14), "SelectPalette(");
  EXPECT_EQ(j[5].substr(0, 13), "DeleteObject(");
  EXPECT_EQ(j[6].substr(0, 10), "ReleaseDC(");
  EXPECT_EQ(w31::gdi::LiveObjects(), 0u) << "the black palette and the DC are gone";

  w31::sim::FailNext("CreatePalette");
  w31::sim::ClearJournal();
  ResetSystemPalette();
  // With no palette there is nothing to select or delete, but the DC must still be given back.
  EXPECT_EQ(Journal().size(), 3u) << "GetDC, CreatePalette, ReleaseDC";
  EXPECT_EQ(Journal().back().substr(0, 10), "ReleaseDC(");
}

}  // namespace
