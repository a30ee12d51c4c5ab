// The boss program for real: on an X server of its own (Xvfb), where its
// window lands, what it shows, what class the desktop sees, and what ends it;
// on a Wayland compositor (Weston nested in Xvfb), that its picture is shown
// and a key ends it; and without any display, that it ends at once. The
// tests run in a network namespace of their own, where no other copy of
// boss, which would make ours end at once, is seen.
// gtest first: X11's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <sstream>

#include "support/bmp.h"
#include "support/process.h"
#include "support/xserver.h"

namespace {

using testing_support::BossInTheWay;
using testing_support::BuiltCommand;
using testing_support::BuiltProgram;
using testing_support::Child;
using testing_support::FindViewable;
using testing_support::SendKey;
using testing_support::WindowName;
using testing_support::WindowPid;
namespace fs = std::filesystem;

// A picture as RGB, top row first, from an 8-bit BMP of the plain layout.
struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> px;
  const uint8_t* at(int x, int y) const { return &px[3 * (size_t(y) * width + x)]; }
};

Rgb ReadBmp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t o) {
    return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
  };
  Rgb r;
  r.width = static_cast<int>(u32(18));
  const int h = static_cast<int>(u32(22));
  r.height = std::abs(h);
  const uint32_t off = u32(10), stride = (r.width + 3) / 4 * 4;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      const uint8_t i = b[off + (h > 0 ? r.height - 1 - y : y) * stride + x];
      r.px.insert(r.px.end(), {b[54 + 4 * i + 2], b[54 + 4 * i + 1], b[54 + 4 * i]});
    }
  return r;
}

// A picture of 8 x 8 squares in colours 10 to 245.
void WriteBmp(const fs::path& p, int w, int h) {
  testing_support::Bmp b;
  b.width = w;
  b.height = h;
  const uint32_t stride = b.Stride();
  b.pixels.assign(size_t(stride) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.pixels[size_t(y) * stride + x] = uint8_t(10 + (x / 8 + y / 8) % 236);
  testing_support::WriteFile(p.string(), b.Bytes());
}

// BOSS.BMP in dir, matched without regard to case as the program does; empty
// when there is none.
std::string PictureIn(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (name == "BOSS.BMP" && e.is_regular_file()) return e.path().string();
  }
  return {};
}

// Where in shot the whole of picture is, or (-1, -1).
std::pair<int, int> Locate(const Rgb& shot, const Rgb& picture) {
  for (int y = 0; y + picture.height <= shot.height; ++y)
    for (int x = 0; x + picture.width <= shot.width; ++x) {
      if (!std::equal(shot.at(x, y), shot.at(x, y) + 3, picture.at(0, 0))) continue;
      bool same = true;
      for (int j = 0; j < picture.height && same; ++j)
        same = std::equal(shot.at(x, y + j), shot.at(x, y + j) + 3 * picture.width, picture.at(0, j));
      if (same) return {x, y};
    }
  return {-1, -1};
}

// boss on the suite's X server, in the network namespace of this process.
class OnXvfb : public testing_support::OnXServer {
 protected:
  void SetUp() override {
    OnXServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const std::string why = BossInTheWay(); !why.empty()) GTEST_SKIP() << why;
  }

  // The program started in dir (the test's own by default).
  std::unique_ptr<Child> Start(const std::string& program = BuiltProgram("boss"), const fs::path& cwd = {}) {
    const std::string dir = cwd.empty() ? work_.string() : cwd.string();
    std::string command = "cd '" + dir + "' && exec";
    for (const std::string& word : testing_support::Runnable({program})) command += " '" + word + "'";
    return std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", command},
                                   std::vector<std::string>{"DISPLAY=" + display_});
  }

  // The window of process pid, waited for until it is mapped.
  static Window FindWindow(int pid, int timeout_ms = 10000) {
    for (int t = 0; t < timeout_ms; t += 20) {
      if (Window w = Search(pid)) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  // The mapped window of process pid, or 0.
  static Window Search(int pid) {
    return FindViewable(x_,
                        [pid](Window w) { return WindowName(x_, w) == "Boss Key Window" && WindowPid(x_, w) == pid; });
  }
  static void Geometry(Window w, int* x, int* y, int* width, int* height) {
    XWindowAttributes a;
    XGetWindowAttributes(x_, w, &a);
    Window child;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, x, y, &child);
    *width = a.width;
    *height = a.height;
  }
  // The screen's pixels of a rectangle, as RGB.
  static Rgb Shot(int x, int y, int w, int h) {
    XImage* img = XGetImage(x_, DefaultRootWindow(x_), x, y, w, h, AllPlanes, ZPixmap);
    Rgb r;
    r.width = w, r.height = h;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const unsigned long p = XGetPixel(img, i, j);
        r.px.insert(r.px.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
      }
    XDestroyImage(img);
    return r;
  }
  // The window's area until it shows what ok accepts (the first paint may
  // still be on its way), or the last look after three seconds.
  template <typename Ok>
  static Rgb WindowShot(Ok ok) {
    Rgb r;
    for (int t = 0; t < 3000; t += 50) {
      r = Shot(192, 144, 640, 480);
      if (ok(r)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }

  static bool Exited(Child& c, int ms) { return c.Wait(ms) != -1; }
};

TEST_F(OnXvfb, ABorderlessCentredWindowShowsThePictureUntilAKey) {
  // The atom a window manager would make: with it there, the program's
  // window states in it whether it wants decorations.
  const Atom motif = XInternAtom(x_, "_MOTIF_WM_HINTS", False);
  XSync(x_, False);
  auto boss = Start();
  const Window w = FindWindow(boss->pid());
  ASSERT_NE(w, 0u) << "no window; the program's exit code: " << boss->Wait(0);
  int x, y, width, height;
  Geometry(w, &x, &y, &width, &height);
  EXPECT_EQ(x, 192);
  EXPECT_EQ(y, 144);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  // Borderless: the window asks for no decorations (Motif hints, flag 2).
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* hints = nullptr;
  XGetWindowProperty(x_, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &n, &after, &hints);
  ASSERT_NE(hints, nullptr);
  const long* h = reinterpret_cast<const long*>(hints);
  EXPECT_TRUE(n >= 3 && (h[0] & 2) && h[2] == 0) << "decorations off";
  XFree(hints);
  XWindowAttributes attributes;
  XGetWindowAttributes(x_, w, &attributes);
  EXPECT_EQ(attributes.border_width, 0);

  const Rgb expected = ReadBmp(fs::path(BuiltProgram("boss")).parent_path() / "../share/w31/BOSS.BMP");
  ASSERT_EQ(expected.width, 640);
  const Rgb shot = WindowShot([&](const Rgb& r) { return r.px == expected.px; });
  EXPECT_TRUE(shot.px == expected.px) << "the screen shows BOSS.BMP pixel for pixel";

  // A second copy ends at once and leaves the first alone.
  auto second = Start();
  EXPECT_EQ(second->Wait(5000), 0);
  EXPECT_FALSE(Exited(*boss, 100));
  MoveTo(400, 300);  // a move does not close it
  EXPECT_FALSE(Exited(*boss, 400));
  Key(XK_F10);  // a system key goes to DefWindowProc
  EXPECT_FALSE(Exited(*boss, 300));
  Key(XK_a);
  EXPECT_EQ(boss->Wait(5000), 0);
}

TEST_F(OnXvfb, TheWindowClassIsTheOneItRegistered) {
  auto boss = Start();
  const Window w = FindWindow(boss->pid());
  ASSERT_NE(w, 0u);
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(x_, w, &hint));
  EXPECT_STREQ(hint.res_class, "Boss Key");
  EXPECT_STREQ(hint.res_name, "boss") << "the instance name: the program's";
  XFree(hint.res_name);
  XFree(hint.res_class);
  // As a desktop's scripts would look for it.
  if (fs::exists("/usr/bin/xdotool")) {
    Child search({"/usr/bin/xdotool", "search", "--class", "Boss Key"}, {"DISPLAY=" + display_});
    const std::string found = search.ReadAll(5000);
    EXPECT_EQ(search.Wait(5000), 0);
    EXPECT_NE(found.find(std::to_string(w)), std::string::npos) << "xdotool found: " << found;
  } else {
    std::printf("xdotool is not installed: its search by class is not tried\n");
  }
  MoveTo(500, 400);
  Key(XK_a);
  EXPECT_EQ(boss->Wait(5000), 0);

  // Any program's window, of any class.
  Child other({BuiltProgram("window-host"), "Another Class"}, {"DISPLAY=" + display_});
  const Window o = WaitForNamed("Window Host", 5000);
  ASSERT_NE(o, 0u);
  ASSERT_TRUE(XGetClassHint(x_, o, &hint));
  EXPECT_STREQ(hint.res_class, "Another Class");
  EXPECT_STREQ(hint.res_name, "window-host");
  XFree(hint.res_name);
  XFree(hint.res_class);
  MoveTo(50, 50);
  Key(XK_a);
  EXPECT_EQ(other.Wait(5000), 0);
}

TEST_F(OnXvfb, EachMouseButtonEndsIt) {
  for (unsigned button : {1u, 2u, 3u}) {
    auto boss = Start();
    ASSERT_NE(FindWindow(boss->pid()), 0u) << button;
    MoveTo(500, 400);
    EXPECT_FALSE(Exited(*boss, 200));
    Press(button);
    EXPECT_EQ(boss->Wait(5000), 0) << "button " << button;
  }
}

TEST_F(OnXvfb, ASmallPictureIsStretchedToTheWindow) {
  WriteBmp(work_ / "BOSS.BMP", 320, 200);  // the current directory is looked in first
  const Rgb picture = ReadBmp(work_ / "BOSS.BMP");
  auto boss = Start();
  ASSERT_NE(FindWindow(boss->pid()), 0u);
  auto wrong = [&](const Rgb& shot) {
    int n = 0;
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        n += !std::equal(shot.at(x, y), shot.at(x, y) + 3, picture.at(x * 320 / 640, y * 200 / 480));
    return n;
  };
  EXPECT_EQ(wrong(WindowShot([&](const Rgb& r) { return wrong(r) == 0; })), 0);
  MoveTo(300, 300);
  Key(XK_space);
  EXPECT_EQ(boss->Wait(5000), 0);
}

TEST_F(OnXvfb, WithoutThePictureTheWindowIsWhiteAndStillCloses) {
  // A copy of the program away from the installed picture.
  fs::create_directories(work_ / "bin");
  fs::copy_file(BuiltProgram("boss"), work_ / "bin/boss");
  // The copy still finds a picture in the configured data directory.
  if (!PictureIn(W31_DATADIR).empty()) GTEST_SKIP() << "an installed " << PictureIn(W31_DATADIR) << " would be found";
  auto boss = Start((work_ / "bin/boss").string(), work_);
  ASSERT_NE(FindWindow(boss->pid()), 0u);
  auto white = [](const Rgb& r) { return std::all_of(r.px.begin(), r.px.end(), [](uint8_t v) { return v == 255; }); };
  EXPECT_TRUE(white(WindowShot(white)));
  MoveTo(300, 300);
  Key(XK_Return);
  EXPECT_EQ(boss->Wait(5000), 0);
}

// The message box in each style, answered from the keyboard: Return presses
// the default button, Escape the cancelling one. (SDL's X11 box draws no
// icon, so only its buttons show here.)
TEST_F(OnXvfb, TheMessageBoxHasTheButtonsOfItsStyle) {
  if (!fs::exists("/usr/share/fonts/X11/75dpi"))
    GTEST_SKIP() << "SDL's X11 message box needs a proportional font (Debian's xfonts-75dpi)";
  struct Case {
    const char* style;
    KeySym key;
    int answer;
  };
  const Case cases[] = {
      {"0x0", XK_Return, 1},    // MB_OK
      {"0x10", XK_Escape, 1},   // MB_OK | MB_ICONSTOP
      {"0x24", XK_Return, 6},   // MB_YESNO | MB_ICONQUESTION: Yes
      {"0x104", XK_Return, 7},  // MB_YESNO | MB_DEFBUTTON2: No
      {"0x4", XK_Escape, 7},    // MB_YESNO: No
      {"0x31", XK_Escape, 2},   // MB_OKCANCEL | MB_ICONEXCLAMATION: Cancel
      {"0x3", XK_Escape, 2},    // MB_YESNOCANCEL: Cancel
      {"0x202", XK_Return, 5},  // MB_ABORTRETRYIGNORE | MB_DEFBUTTON3: Ignore
      {"0x45", XK_Return, 4},   // MB_RETRYCANCEL | MB_ICONINFORMATION: Retry
  };
  for (const Case& c : cases) {
    Child host({BuiltProgram("msgbox-host"), c.style}, {"DISPLAY=" + display_});
    const Window box = WaitForNamed("Message Box Test", 5000);
    ASSERT_NE(box, 0u) << c.style << ": the box is shown";
    int x, y, width, height;
    Geometry(box, &x, &y, &width, &height);
    MoveTo(x + 5, y + 5);  // the keys go to the window under the pointer
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Key(c.key);
    EXPECT_EQ(host.ReadLine(5000), std::to_string(c.answer)) << c.style;
    EXPECT_EQ(host.Wait(5000), 0) << c.style;
  }
}

// In the sanitizer build, the leak checker's list of the suppressions it used
// would follow a child's own output.
std::string QuietLeakReport() {
  const char* options = std::getenv("LSAN_OPTIONS");
  return std::string("LSAN_OPTIONS=") + (options ? options : "") + ":print_suppressions=0";
}

// Without a display the program ends at once with one line, whatever it is
// given: it reads no command line, and it never falls back on a video driver
// without a screen.
TEST(WithoutADisplay, BossEndsAtOnceWithOneLine) {
  if (const std::string why = BossInTheWay(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::vector<std::string> env;
    const char* says;
  };
  const Case cases[] = {
      {{}, "DISPLAY is not set, WAYLAND_DISPLAY is not set"},
      {{"SDL_VIDEODRIVER=offscreen"}, "SDL_VIDEODRIVER=offscreen names no window system"},
      {{"SDL_VIDEODRIVER=dummy"}, "SDL_VIDEODRIVER=dummy names no window system"},
      {{"SDL_VIDEODRIVER=wayland,offscreen"}, "WAYLAND_DISPLAY is not set"},
      {{"DISPLAY=:4917"}, "DISPLAY=:4917 cannot be opened"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help"}, {"--version", "x"}}) {
      std::vector<std::string> argv{"/usr/bin/env",    "-u", "DISPLAY",         "-u",
                                    "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER", QuietLeakReport()};
      argv.insert(argv.end(), c.env.begin(), c.env.end());
      argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", BuiltCommand("boss")});
      argv.insert(argv.end(), args.begin(), args.end());
      const std::string what =
          (c.env.empty() ? "nothing set" : c.env[0]) + " with " + std::to_string(args.size()) + " arguments";
      const auto t0 = std::chrono::steady_clock::now();
      Child boss(argv);
      const std::string out = boss.ReadAll(5000);
      EXPECT_EQ(boss.Wait(5000), 1) << what;
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_LT(took, std::chrono::seconds(2)) << what << ": " << std::chrono::duration<double>(took).count() << " s";
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << what << ": " << out;
      EXPECT_EQ(out.rfind("boss: ", 0), 0u) << out;
      EXPECT_NE(out.find("no display"), std::string::npos) << out;
      EXPECT_NE(out.find(c.says), std::string::npos) << what << ": " << out;
    }
  }
}

// Without a display the message box is one line on standard error, and the
// answer is the default button's.
TEST(WithoutADisplay, TheMessageBoxIsALineAndTheDefaultAnswer) {
  Child host({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", QuietLeakReport(), "/bin/sh", "-c",
              "exec \"$0\" \"$@\" 2>&1", BuiltCommand("msgbox-host"), "0x104"});  // MB_YESNO | MB_DEFBUTTON2
  EXPECT_EQ(host.ReadAll(5000), "Message Box Test: Is this the box asked for?\n7\n");
  EXPECT_EQ(host.Wait(2000), 0);
}

// On a Wayland compositor with no seat (Weston's headless backend) no key
// could ever reach a window, and SDL 2.26 crashes starting on one: boss and
// w31-host each refuse in one line, with exit 1.
TEST(OnACompositorWithoutASeat, EachProgramRefusesInOneLine) {
  if (!fs::exists("/usr/bin/weston")) GTEST_SKIP() << "no weston here (Debian's weston package)";
  if (const std::string why = BossInTheWay(); !why.empty()) GTEST_SKIP() << why;
  std::string dir = (fs::temp_directory_path() / "boss_headless_XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr) << dir;  // mode 0700, as a runtime directory must be
  const fs::path runtime = dir;
  const std::string socket = "headless-" + std::to_string(::getpid());
  {
    Child weston({"/bin/sh", "-c",
                  "exec /usr/bin/weston --backend=headless-backend.so --socket=" + socket + " --idle-time=0 >'" +
                      (runtime / "weston.log").string() + "' 2>&1"},
                 {"XDG_RUNTIME_DIR=" + runtime.string()});
    for (int t = 0; t < 10000 && !fs::exists(runtime / socket); t += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(runtime / socket)) << "weston did not start";
    // Also where SDL is told to try Wayland first, or X first at a display
    // that is not there: neither may reach SDL's Wayland start-up.
    const struct {
      const char* program;
      std::vector<std::string> env;
    } cases[] = {
        {"boss", {}},
        {"boss", {"SDL_VIDEODRIVER=wayland,x11"}},
        {"w31-host", {}},
        {"w31-host", {"SDL_VIDEODRIVER=wayland,x11"}},
        {"w31-host", {"SDL_VIDEODRIVER=x11,wayland", "DISPLAY=:4917"}},
    };
    for (const auto& c : cases) {
      std::vector<std::string> argv{"/usr/bin/env",
                                    "-u",
                                    "DISPLAY",
                                    "-u",
                                    "SDL_VIDEODRIVER",
                                    "WAYLAND_DISPLAY=" + socket,
                                    "XDG_RUNTIME_DIR=" + runtime.string(),
                                    QuietLeakReport()};
      argv.insert(argv.end(), c.env.begin(), c.env.end());
      argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" 2>&1", BuiltCommand(c.program)});
      const std::string what = std::string(c.program) + (c.env.empty() ? "" : " with " + c.env[0]);
      Child child(argv);
      const std::string out = child.ReadAll(10000);
      EXPECT_EQ(child.Wait(5000), 1) << what << ": " << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << what << ": " << out;
      EXPECT_EQ(out.rfind(std::string(c.program) + ": ", 0), 0u) << out;
      EXPECT_NE(out.find("WAYLAND_DISPLAY"), std::string::npos) << out;
      EXPECT_NE(out.find("has no seat"), std::string::npos) << what << ": " << out;
    }
    weston.Kill(SIGTERM);
    weston.Wait(5000);
  }
  fs::remove_all(runtime);
}

// Weston with its X11 backend, in an Xvfb of its own: it shows what its
// Wayland clients draw in its X window and forwards X input to them.
class OnWeston : public OnXvfb {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/weston")) return;
    OnXvfb::SetUpTestSuite();
    if (!x_) return;
    std::string dir = (fs::temp_directory_path() / "boss_weston_XXXXXX").string();
    if (!::mkdtemp(dir.data())) return;  // mode 0700, as a runtime directory must be
    runtime_ = dir;
    socket_ = "boss-" + std::to_string(::getpid());
    weston_ = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec /usr/bin/weston --backend=x11-backend.so --use-pixman --socket=" + socket_ +
                                     " --width=1024 --height=768 --idle-time=0 >'" +
                                     (runtime_ / "weston.log").string() + "' 2>&1"},
        std::vector<std::string>{"DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + runtime_.string()});
    for (int t = 0; t < 10000 && !fs::exists(runtime_ / socket_); t += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static void TearDownTestSuite() {
    if (weston_) {
      weston_->Kill(SIGTERM);
      weston_->Wait(5000);
    }
    weston_.reset();
    if (!runtime_.empty()) fs::remove_all(runtime_);
    runtime_.clear();
    OnXvfb::TearDownTestSuite();
  }
  void SetUp() override {
    if (!fs::exists("/usr/bin/weston")) GTEST_SKIP() << "no weston here (Debian's weston package)";
    OnXvfb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(runtime_.empty()) << "no runtime directory for weston";
    ASSERT_TRUE(fs::exists(runtime_ / socket_)) << "weston did not start";
  }

  static std::string socket_;
  static fs::path runtime_;
  static std::unique_ptr<Child> weston_;
};

std::string OnWeston::socket_;
fs::path OnWeston::runtime_;
std::unique_ptr<Child> OnWeston::weston_;

TEST_F(OnWeston, ThePictureIsShownAndAKeyEndsIt) {
  const fs::path log = work_ / "wayland.log";
  // Weston draws the pointer into its output: park it over the panel, where
  // no window is placed.
  MoveTo(5, 5);
  // SDL's wayland driver alone, no X display; the protocol log shows the app id.
  std::vector<std::string> env{"WAYLAND_DISPLAY=" + socket_, "XDG_RUNTIME_DIR=" + runtime_.string(),
                               "SDL_VIDEODRIVER=wayland", "WAYLAND_DEBUG=1", "DISPLAY="};
#if defined(__SANITIZE_ADDRESS__)
  // The GL driver that SDL loads for a Wayland window leaks, and is unloaded
  // before the leak check can name it: no leak check for this child.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
#endif
  // Through env(1): it replaces variables the test's own environment has.
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(
      argv.end(),
      {"/bin/sh", "-c", "cd '" + work_.string() + "' && exec '" + BuiltCommand("boss") + "' 2>'" + log.string() + "'"});
  Child boss(argv);
  const Rgb expected = ReadBmp(fs::path(BuiltProgram("boss")).parent_path() / "../share/w31/BOSS.BMP");
  ASSERT_EQ(expected.width, 640);
  ASSERT_EQ(expected.height, 480);
  // The compositor places the window where it likes: look for the whole
  // picture anywhere on the screen.
  std::pair<int, int> at{-1, -1};
  for (int t = 0; t < 10000 && at.first < 0 && boss.Wait(0) == -1; t += 100) {
    at = Locate(Shot(0, 0, 1024, 768), expected);
    if (at.first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(at.first, 0) << "the 640 x 480 picture is on the screen";
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string protocol = text.str();
  const size_t appId = protocol.rfind(".set_app_id(");
  ASSERT_NE(appId, std::string::npos);
  const std::string said = ".set_app_id(\"Boss Key\")";
  EXPECT_EQ(protocol.substr(appId, said.size()), said) << "the class is the app id, the last one said";
  MoveTo(at.first + 320, at.second + 240);
  EXPECT_EQ(boss.Wait(300), -1) << "a move does not end it";
  Key(XK_a);  // to the window Weston gave the keyboard focus
  EXPECT_EQ(boss.Wait(5000), 0);
}

}  // namespace
