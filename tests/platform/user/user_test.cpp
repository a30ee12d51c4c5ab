// USER on the simulated display: classes, windows, the message queue and
// painting, as a program sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/sim/sim_internal.h"
#include "w31/user.h"

namespace {

// The tests call USER on a simulated 800 by 600 desktop and compare return values, live GDI
// objects and the exact order of messages that reach a window procedure. Proc is a plain function,
// so it meets the running test only through the two globals here: one points at the vector it
// appends to, the other is its answer to WM_CREATE. The fixture sets both before a test, and
// afterwards detaches the vector, drops windows and classes and expects no GDI object left. Tests
// clear the vector after their setup steps, so the compared list starts at the call under test.
std::vector<std::string>* g_messages = nullptr;
int32_t g_createResult = 0;

// Records on entry, before handling, so a message sent from inside another one is listed after it:
// WM_PAINT, then the WM_ERASEBKGND that its default handling causes.
int32_t Proc(HWND h, uint16_t m, uint16_t w, int32_t l) {
  if (g_messages) {
    std::string seen = std::to_string(m);
    // Only a character carries its wParam, so 'a' is recorded as the number of WM_CHAR followed by
    // ":97".
    if (m == WM_CHAR) seen.append(1, ':').append(std::to_string(w));
    g_messages->push_back(seen);
  }
  if (m == WM_CREATE) return g_createResult;
  // Destroying a window therefore also ends a message loop; the 7 comes back as the wParam of
  // WM_QUIT.
  if (m == WM_DESTROY) PostQuitMessage(7);
  return DefWindowProc(h, m, w, l);
}

class User : public ::testing::Test {
 protected:
  // Windows are dropped before the driver is chosen, because SelectDisplayDriver refuses while a
  // window exists.
  void SetUp() override {
    w31::sim::Reset();
    w31::user::ResetWindows();
    ASSERT_TRUE(w31::user::SelectDisplayDriver("sim"));
    w31::gdi::ResetDisplay();
    w31::sim::SetDesktop(800, 600);
    g_messages = &messages;
    g_createResult = 0;
  }
  // The vector is detached before the windows go, so a message sent during the reset is not
  // recorded. Objects are counted last, so a DC that a test forgot fails that same test.
  void TearDown() override {
    g_messages = nullptr;
    w31::user::ResetWindows();
    EXPECT_EQ(w31::gdi::LiveObjects(), 0u);
  }
  static ATOM Register(const char* name, uint16_t style = 0, HBRUSH brush = 0) {
    WNDCLASS wc{};
    wc.style = style;
    wc.lpfnWndProc = &Proc;
    wc.hbrBackground = brush;
    wc.lpszClassName = name;
    return RegisterClass(&wc);
  }
  // Needs "Probe" registered, and returns 0 otherwise. The defaults give a hidden window of 8 by 4
  // at (10, 20), hence the rectangle 10, 20, 18, 24 and the 32 pixels expected below.
  static HWND Make(uint32_t style = WS_POPUP, int16_t w = 8, int16_t h = 4) {
    return CreateWindow("Probe", "probe", style, 10, 20, w, h, 0, 0, 0, LPVOID{});
  }
  std::vector<std::string> messages;
};

std::string N(uint16_t m) { return std::to_string(m); }

TEST_F(User, AClassIsRegisteredOnceAndFoundWithoutRegardToCase) {
  EXPECT_NE(Register("Probe"), 0);
  EXPECT_EQ(Register("PROBE"), 0) << "the same class";
  EXPECT_NE(CreateWindow("probe", "", WS_POPUP, 0, 0, 2, 2, 0, 0, 0, LPVOID{}), 0);
  EXPECT_EQ(CreateWindow("Other", "", WS_POPUP, 0, 0, 2, 2, 0, 0, 0, LPVOID{}), 0) << "no such class";
  EXPECT_EQ(CreateWindow("Probe", "", WS_POPUP, 0, 0, 0, 2, 0, 0, 0, LPVOID{}), 0) << "no width";
  // The window created above is still alive here, and the class is given up all the same.
  EXPECT_EQ(UnregisterClass("PROBE", 0), 1);
  EXPECT_EQ(UnregisterClass("Probe", 0), 0);
}

TEST_F(User, CreationSendsCreateAndAMinusOneUndoesIt) {
  ASSERT_NE(Register("Probe"), 0);
  g_createResult = -1;
  EXPECT_EQ(Make(), 0);
  // The refused window is torn down through the normal destroy messages, so a procedure can free
  // in WM_DESTROY what it took in WM_CREATE.
  EXPECT_EQ(messages, (std::vector<std::string>{N(WM_CREATE), N(WM_DESTROY), N(WM_NCDESTROY)}));
  g_createResult = 0;
  messages.clear();
  const HWND h = Make(WS_POPUP | WS_VISIBLE);
  ASSERT_NE(h, 0);
  EXPECT_EQ(messages, (std::vector<std::string>{N(WM_CREATE), N(WM_ACTIVATE)})) << "WS_VISIBLE shows it";
  RECT r{};
  GetWindowRect(h, &r);
  // Right and bottom are exclusive: 10 + 8 = 18 and 20 + 4 = 24.
  EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}), (std::vector<int>{10, 20, 18, 24}));
  GetWindowRect(GetDesktopWindow(), &r);
  EXPECT_EQ((std::vector<int>{r.right, r.bottom}), (std::vector<int>{800, 600}));
}

// Posted messages come first, then a paint, then input; a quit ends the loop.
TEST_F(User, TheQueueGivesPostedThenPaintThenInputThenQuit) {
  ASSERT_NE(Register("Probe", 0, GetStockObject(WHITE_BRUSH)), 0);
  const HWND h = Make();
  ShowWindow(h, SW_SHOW);
  // The key is pushed before the message is posted, yet comes out after it: the order follows the
  // kind of message, not its arrival.
  w31::sim::PushInput(WM_KEYDOWN, 'A');
  PostMessage(h, 0x0400, 0, 0);
  messages.clear();
  MSG msg;
  std::vector<uint16_t> got;
  while (GetMessage(&msg, 0, 0, 0)) {
    got.push_back(msg.message);
    // Turns the key 'A' (65), pressed without Shift, into a WM_CHAR for 'a' (97), which the next
    // GetMessage returns.
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    // Proc answers the destroy with PostQuitMessage, so the next GetMessage returns 0 and the loop
    // ends; WM_QUIT thus never enters got.
    if (msg.message == WM_CHAR) DestroyWindow(h);
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{0x0400, WM_PAINT, WM_KEYDOWN, WM_CHAR}));
  EXPECT_EQ(msg.wParam, 7) << "the code given to PostQuitMessage";
  // WM_ERASEBKGND appears here but not in got, because it is sent straight to the procedure while
  // painting and never passes through the queue.
  EXPECT_EQ(messages, (std::vector<std::string>{N(0x0400), N(WM_PAINT), N(WM_ERASEBKGND), N(WM_KEYDOWN),
                                                N(WM_CHAR) + ":97", N(WM_DESTROY), N(WM_NCDESTROY)}));
  // The frame is read after its window was destroyed; the simulated display keeps the last one
  // shown.
  const w31::sim::Frame f = w31::sim::LastFrame();
  EXPECT_EQ(f.pixels, std::vector<uint8_t>(8 * 4, 255)) << "painted with the class's white brush";
}

TEST_F(User, WithoutInputGetMessageEndsRatherThanWaitForEver) {
  ASSERT_NE(Register("Probe"), 0);
  ASSERT_NE(Make(), 0);
  MSG msg;
  // A live window and an empty queue would block a real program. The simulated one reports
  // WM_QUIT, and the journal entry tells this end from a posted quit.
  EXPECT_EQ(GetMessage(&msg, 0, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(w31::sim::Calls("GetMessage"), std::vector<std::string>{"GetMessage(no more input)"});
}

TEST_F(User, ANullMessageIsRefusedAndTheQueueKeepsWhatItHolds) {
  ASSERT_NE(Register("Probe"), 0);
  const HWND h = Make();
  PostMessage(h, 0x0400, 0, 0);
  messages.clear();
  EXPECT_EQ(GetMessage(nullptr, 0, 0, 0), 0);
  EXPECT_EQ(TranslateMessage(nullptr), 0);
  EXPECT_EQ(DispatchMessage(nullptr), 0);
  EXPECT_TRUE(messages.empty()) << "no window procedure was called";
  MSG msg;
  ASSERT_EQ(GetMessage(&msg, 0, 0, 0), 1);
  EXPECT_EQ(msg.message, 0x0400) << "the posted message is still first";
}

TEST_F(User, NullNamesAndOutputsAreRefusedAndChangeNothing) {
  ASSERT_NE(Register("Probe"), 0);
  const HWND h = Make();
  ASSERT_NE(h, 0);
  EXPECT_EQ(UnregisterClass(nullptr, 0), 0);
  // Size and style are valid, so only the null class name can cause the refusal.
  EXPECT_EQ(CreateWindow(nullptr, "none", WS_POPUP, 0, 0, 8, 4, 0, 0, 0, LPVOID{}), 0);
  ShowWindow(h, SW_SHOW);
  messages.clear();
  EXPECT_EQ(BeginPaint(h, nullptr), 0);
  EXPECT_TRUE(messages.empty()) << "no background erased";
  GetWindowRect(h, nullptr);
  RECT r{};
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.bottom, 24);
  PAINTSTRUCT ps;
  const HDC dc = BeginPaint(h, &ps);
  EXPECT_NE(dc, 0) << "the paint the null call did not begin is still owed";
  EXPECT_EQ(messages, std::vector<std::string>{N(WM_ERASEBKGND)}) << "and so is the erase";
  EndPaint(h, &ps);
  EXPECT_EQ(UnregisterClass("probe", 0), 1) << "the class is still there";
}

TEST_F(User, AnOwnDcStaysAndAnyOtherIsFreed) {
  ASSERT_NE(Register("Probe", CS_OWNDC), 0);
  ASSERT_NE(Register("Plain"), 0);
  const HWND own = Make();
  const HWND plain = CreateWindow("Plain", "", WS_POPUP, 0, 0, 2, 2, 0, 0, 0, LPVOID{});
  // Taken once both windows exist, so what they hold themselves is already in the count.
  const size_t before = w31::gdi::LiveObjects();
  const HDC a = GetDC(own);
  EXPECT_EQ(GetDC(own), a) << "the same DC every time";
  EXPECT_EQ(ReleaseDC(own, a), 1);
  const HDC b = GetDC(plain);
  EXPECT_EQ(w31::gdi::LiveObjects(), before + 1);
  ReleaseDC(plain, b);
  EXPECT_EQ(w31::gdi::LiveObjects(), before);
  DestroyWindow(own);
  DestroyWindow(plain);
}

// A DC kept past its window's end draws into nothing: the window's pixels
// are gone with it.
TEST_F(User, ADcKeptPastItsWindowHasNoTarget) {
  ASSERT_NE(Register("Plain"), 0);
  const HWND h = CreateWindow("Plain", "", WS_POPUP, 0, 0, 4, 4, 0, 0, 0, LPVOID{});
  const HDC dc = GetDC(h);
  w31::gdi::Target t;
  ASSERT_TRUE(w31::gdi::DcTarget(dc, &t));
  EXPECT_EQ(t.width, 4);
  DestroyWindow(h);
  EXPECT_FALSE(w31::gdi::DcTarget(dc, &t)) << "the pixels it pointed at were freed";
  // The release still follows the window's end, since TearDown expects no live object.
  ReleaseDC(h, dc);
}

TEST_F(User, TheDisplayIsNotChangedUnderLiveWindowsAndResetClearsAll) {
  ASSERT_NE(Register("Probe"), 0);
  ASSERT_NE(Make(), 0);
  EXPECT_FALSE(w31::user::SelectDisplayDriver("sim")) << "windows exist";
  EXPECT_FALSE(w31::user::SelectDisplayDriver("nothing"));
  w31::user::ResetWindows();
  EXPECT_EQ(Make(), 0) << "the class is gone too";
  EXPECT_TRUE(w31::user::SelectDisplayDriver("sim"));
}

TEST_F(User, FailuresComeFromTheFaultHookOnceEach) {
  for (const char* call : {"RegisterClass", "CreateWindow"}) {
    // Drops the "Probe" left by the previous pass, which would make Register return 0 as a
    // duplicate and look like the injected failure.
    w31::user::ResetWindows();
    ASSERT_TRUE(w31::sim::FailNext(call));
    const ATOM atom = Register("Probe");
    // With RegisterClass failing, atom is 0 and no window is tried; with CreateWindow failing,
    // atom is valid and Make returns 0. Either way the result is 0, and the retries below succeed.
    EXPECT_EQ(atom ? Make() : 0, 0) << call;
    if (!atom) {
      EXPECT_NE(Register("Probe"), 0) << call << ": once only";
    }
    EXPECT_NE(Make(), 0) << call << ": once only";
  }
  EXPECT_EQ(w31::sim::FailurePoints(), (std::vector<std::string>{"RegisterClass", "CreateWindow"}));
}

TEST_F(User, TheMessageBoxIsTracedAndItsDriverChosenByName) {
  ASSERT_TRUE(w31::user::SelectMessageBoxDriver("sim"));
  EXPECT_FALSE(w31::user::SelectMessageBoxDriver("nothing"));
  // The null caption makes the default title show up in the journal.
  EXPECT_EQ(MessageBox(0, "text", nullptr, MB_OK), IDOK);
  EXPECT_EQ(w31::sim::Calls("MessageBox"), std::vector<std::string>{"MessageBox(0x0000, \"text\", \"Error\", 0x0000)"});
}

}  // namespace
