// The boss program end to end on the simulated display: placement, the
// message table, the surface's set-up, paint and release, and their failures.
#include <regex>

#include "boss/fixture.h"

namespace {

using namespace boss_test;

// Runs WinMain against the simulated display and judges it by the journal of calls, the last frame
// shown and the exit code. Input is queued before the program starts, so a test fixes its message
// sequence, desktop, picture file and forced failures ahead of the run. Loops over cases reset the
// simulation first, so that one round's journal is not taken for the next one's. Test pictures
// follow a formula that can be computed again for a source pixel, so a stretched frame is checked
// without decoding the file.
class Program : public InDirectory {
 protected:
  // Returns WinMain's exit code. Key messages carry 'Q' as wParam, the others 0. If nothing in
  // input closes the window, the wait ends when the simulated queue runs dry, which the journal
  // records as "no more input".
  int16_t Run(std::initializer_list<uint16_t> input, HINSTANCE prev = 0) {
    w31::user::ResetWindows();  // a fresh window system, as for a new process
    for (uint16_t m : input) w31::sim::PushInput(m, m == WM_KEYDOWN || m == WM_SYSKEYDOWN ? 'Q' : 0, 0);
    return WinMain(0x0F07, prev, LPSTR{}, SW_SHOWNORMAL);
  }
  // A picture whose pixel at (x, y) is 10 + (x + 3y) % 236, top row first.
  static std::vector<uint8_t> Picture(int w, int h, bool topDown = false) {
    Bmp b;
    b.width = w;
    b.height = topDown ? -h : h;
    const uint32_t stride = b.Stride();
    b.pixels.assign(stride * h, 0);
    // A BMP stores its bottom row first unless its height is negative, so row 0 goes to the last
    // stride of a bottom-up picture. Values stay within 10 to 245, clear of the ten entries at
    // each end that 20 static colours reserve: pixel (639, 479) is 10 + 2076 % 236 = 198.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b.pixels[(topDown ? y : h - 1 - y) * stride + x] = uint8_t(10 + (x + 3 * y) % 236);
    return b.Bytes();
  }
  // The formula of Picture for a single source pixel; the two must change together.
  static uint8_t At(int x, int y) { return uint8_t(10 + (x + 3 * y) % 236); }
};

struct Placement {
  int16_t w, h, x, y;
};

TEST_F(Program, ThePopUpIsCentredByTheSixteenBitRule) {
  // The offset is half the difference, cut toward zero: 639 - 640 = -1 gives 0 and 637 - 640 = -3
  // gives -1, where a right shift would give -1 and -2. A desktop smaller than the window gives
  // negative positions, not 0.
  for (Placement c : {Placement{640, 480, 0, 0},
                      {800, 600, 80, 60},
                      {1024, 768, 192, 144},
                      {639, 480, 0, 0},
                      {637, 480, -1, 0},
                      {320, 200, -160, -140}}) {
    w31::sim::Reset();
    w31::sim::SetDesktop(c.w, c.h);
    EXPECT_EQ(Run({WM_KEYDOWN}), 0);
    const auto created = Calls("CreateWindow");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(
        created[0],
        w31::sim::Format("CreateWindow(\"Boss Key\", \"Boss Key Window\", 0x80000000, %d, %d, 640, 480)", c.x, c.y))
        << c.w << "x" << c.h;
  }
  // Sees the last round alone, since the reset at the top of the loop empties the journal.
  EXPECT_EQ(Calls("RegisterClass"), std::vector<std::string>{"RegisterClass(\"Boss Key\", 0x0023)"});
}

TEST_F(Program, AnyKeyOrButtonPressEndsItWithZero) {
  for (uint16_t close : {WM_KEYDOWN, WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN}) {
    w31::sim::Reset();
    // The four messages before the closing one must leave the window open, or the DefWindowProc
    // entry for the system key would not be the program's doing while it waits.
    EXPECT_EQ(Run({WM_MOUSEMOVE, WM_LBUTTONUP, WM_SYSKEYDOWN, WM_KEYUP, close}), 0) << close;
    const auto j = Journal();
    const int destroy = Find(j, "DestroyWindow(");
    ASSERT_GE(destroy, 0) << close;
    // Exit code 0 alone would not tell a real close from a queue that ran dry; the absence of this
    // entry does.
    EXPECT_EQ(Find(j, "GetMessage(no more input)"), -1) << "closed by " << close;
    EXPECT_GE(Find(j, "PostQuitMessage(0)", destroy), 0);
    EXPECT_EQ(j.back(), "UnregisterClass(\"Boss Key\", 0x0F07)");
    EXPECT_GE(Find(j, "DefWindowProc(0x3002, 0x0104)"), 0) << "a system key goes to DefWindowProc";
  }
}

TEST_F(Program, MovesReleasesAndSystemKeysDoNotCloseIt) {
  Run({WM_MOUSEMOVE, WM_LBUTTONUP, WM_RBUTTONUP, WM_SYSKEYDOWN, WM_KEYUP});
  const auto j = Journal();
  EXPECT_EQ(Find(j, "DestroyWindow("), -1);
  EXPECT_GE(Find(j, "GetMessage(no more input)"), 0);
}

TEST_F(Program, ASecondCopyEndsAtOnceAndTouchesNothing) {
  EXPECT_EQ(Run({}, /*prev=*/0x0F07), 0);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(Program, SetUpPaintAndReleaseInTheirOrder) {
  Write(Picture(640, 480));
  Run({WM_KEYDOWN});
  const auto j = Journal();
  int at = Find(j, "mmioOpen(");
  // Each search starts after the previous match, so a repeated name needs a further call, while
  // unlisted calls may come between. The order is: file read and closed, display blackened,
  // palette built from the system's entries, surface made, window painted, all released. The
  // bitmap is deselected before it is deleted.
  for (const char* step : {"mmioClose(",           "GetDC(0x0000)",    "CreatePalette(",
                           "SelectPalette(",       "RealizePalette(",  "SelectPalette(",
                           "DeleteObject(",        "ReleaseDC(0x0000", "GetDC(0x0000)",
                           "GetSystemPaletteUse(", "GetDeviceCaps(",   "GetSystemPaletteEntries(",
                           "ReleaseDC(0x0000",     "CreatePalette(",   "WinGCreateDC()",
                           "WinGCreateBitmap(",    "SelectObject(",    "ShowWindow(",
                           "UpdateWindow(",        "BeginPaint(",      "SelectPalette(",
                           "RealizePalette(",      "WinGStretchBlt(",  "EndPaint(",
                           "DestroyWindow(",       "SelectPalette(",   "SelectObject(",
                           "DeleteObject(",        "DeleteObject(",    "DeleteDC(",
                           "PostQuitMessage(0)",   "UnregisterClass("}) {
    const int next = Find(j, step, at + 1);
    ASSERT_GT(next, at) << "expected " << step << " after entry " << at << " (" << (at >= 0 ? j[at] : "") << ")";
    at = next;
  }
  // Handle values may vary, so they match as four hex digits; the rectangles must be exact.
  EXPECT_TRUE(std::regex_match(
      Calls("WinGStretchBlt").at(0),
      std::regex(R"(WinGStretchBlt\(0x[0-9A-F]{4}, 0, 0, 640, 480, 0x[0-9A-F]{4}, 0, 0, 640, 480\))")));
  EXPECT_EQ(PictureWidth, 640);
  EXPECT_EQ(PictureHeight, 480);
  EXPECT_EQ(w31::gdi::LiveObjects(), 0u) << "surface, bitmap and palette released; window DC gone";
}

struct PictureCase {
  int w, h;
  bool topDown;
};

TEST_F(Program, ThePictureIsStretchedOverTheWholeWindowIndexForIndex) {
  // Covers equal size, enlarging, shrinking and a top-down file.
  for (PictureCase c : {PictureCase{640, 480, false}, {320, 200, false}, {1024, 768, false}, {64, 48, true}}) {
    w31::sim::Reset();
    w31::sim::SetDesktop(1024, 768);
    w31::gdi::ResetDisplay();
    Write(Picture(c.w, c.h, c.topDown));
    ASSERT_EQ(Run({WM_KEYDOWN}), 0);
    EXPECT_EQ(PictureHeight, c.h) << "the absolute height";
    const w31::sim::Frame f = w31::sim::LastFrame();
    ASSERT_EQ(f.width, 640);
    ASSERT_EQ(f.height, 480);
    // Nearest source pixel, rounded down: at width 320, column 639 shows source column 319; at
    // 1024, columns 1 and 2 show 1 and 3. Comparing indexes, not colours, also proves that no
    // entry was remapped.
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        ASSERT_EQ(f.pixels[y * 640 + x], At(x * c.w / 640, y * c.h / 480))
            << c.w << "x" << c.h << " at " << x << "," << y;
    // The slots show the picture's own colours: red 255 - i, green 3i, blue i.
    for (int i : {10, 100, 245})
      EXPECT_EQ((std::vector<uint8_t>{f.rgb[3 * i], f.rgb[3 * i + 1], f.rgb[3 * i + 2]}),
                (std::vector<uint8_t>{uint8_t(255 - i), uint8_t(3 * i), uint8_t(i)}))
          << "slot " << i;
  }
}

// Without a surface the window shows its white background and still closes.
struct NoSurfaceCase {
  const char* what;
  bool picture;
  // The call to make fail, or null for none.
  const char* fail;
  bool surfaceDeleted;  // DeleteDC on the way
};

TEST_F(Program, WithoutASurfaceTheWindowIsWhiteAndClosesOnAKey) {
  // DeleteDC is expected where the surface DC was made before the set-up gave up; when
  // WinGCreateDC itself fails there is none to delete.
  for (NoSurfaceCase c : {NoSurfaceCase{"no BOSS.BMP", false, nullptr, true},
                          {"1001 fails", true, "WinGCreateDC", false},
                          {"1003 fails", true, "WinGCreateBitmap", true}}) {
    w31::sim::Reset();
    w31::gdi::ResetDisplay();
    // Keeps the case without a picture independent of files left by an earlier round.
    std::remove("BOSS.BMP");
    if (c.picture) Write(Picture(640, 480));
    if (c.fail) w31::sim::FailNext(c.fail);
    ASSERT_EQ(Run({WM_KEYDOWN}), 0) << c.what;
    EXPECT_EQ(SurfaceDC, 0) << c.what;
    EXPECT_TRUE(Calls("WinGStretchBlt").empty()) << c.what;
    EXPECT_EQ(Calls("DeleteDC").size(), c.surfaceDeleted ? 1u : 0u) << c.what;
    const auto j = Journal();
    const int destroy = Find(j, "DestroyWindow(");
    // The palette is made even when the surface is not, so closing must still delete it.
    EXPECT_GE(Find(j, "DeleteObject(", destroy), 0) << c.what << ": the palette is released";
    const w31::sim::Frame f = w31::sim::LastFrame();
    ASSERT_EQ(f.pixels.size(), 640u * 480u);
    EXPECT_TRUE(std::all_of(f.pixels.begin(), f.pixels.end(), [](uint8_t v) { return v == 255; })) << c.what;
    EXPECT_EQ(w31::gdi::LiveObjects(), 0u) << c.what;
  }
}

TEST_F(Program, ActivationRepaintsAllWithoutErasing) {
  Write(Picture(64, 48));
  Run({WM_ACTIVATE, WM_ACTIVATE, WM_KEYDOWN});
  const auto j = Journal();
  const int firstPaint = Find(j, "EndPaint(");
  // NULL means the whole client area and the final 0 means no erase. The searches are chained, so
  // this must follow the first paint and lead to another.
  const int invalidate = Find(j, "InvalidateRect(0x3002, NULL, 0)", firstPaint);
  ASSERT_GT(invalidate, firstPaint);
  const int repaint = Find(j, "BeginPaint(", invalidate);
  ASSERT_GT(repaint, invalidate);
  EXPECT_EQ(Find(j, "DefWindowProc(0x3002, 0x0014)", firstPaint), -1) << "no background erase after the first paint";
  EXPECT_GE(Find(j, "WinGStretchBlt(", repaint), 0);
}

TEST_F(Program, AWindowThatCannotBeMadeEndsWithOne) {
  for (const char* fail : {"RegisterClass", "CreateWindow"}) {
    w31::sim::Reset();
    w31::sim::FailNext(fail);
    EXPECT_EQ(Run({}), 1) << fail;
    // Without a window nothing would post the quit message, so entering the message loop would
    // hang.
    EXPECT_EQ(Find(Journal(), "GetMessage"), -1) << "no wait for a quit that never comes";
  }
}

}  // namespace
