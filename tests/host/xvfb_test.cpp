// w31-host's window on an X server of its own (Xvfb): it animates, the boss
// key hides it behind boss and the program goes on once boss has gone,
// and Escape ends it with its log; the profile counts the time boss was up,
// and the timeline's rows of those seconds hold it.
// gtest first: X11's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/xserver.h"

namespace {

using testing_support::BuiltCommand;
using testing_support::Child;
namespace fs = std::filesystem;

class HostOnXvfb : public testing_support::OnXServer {
 protected:
  // The pixels of a window as the screen shows them.
  static std::vector<unsigned long> Shot(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(x_, w, &a);
    std::vector<unsigned long> px;
    XImage* img = XGetImage(x_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return px;
    for (int y = 0; y < a.height; y += 4)
      for (int x = 0; x < a.width; x += 4) px.push_back(XGetPixel(img, x, y));
    XDestroyImage(img);
    return px;
  }
  // True when the window's picture changes within a second: the scene moves.
  static bool Animates(Window w) {
    const auto first = Shot(w);
    for (int t = 0; t < 1000; t += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (Shot(w) != first) return !first.empty();
    }
    return false;
  }
  // True once w has the keyboard's focus (there is no window manager here:
  // the program takes it itself).
  static bool Focused(Window w, int timeout_ms = 5000) {
    for (int t = 0; t < timeout_ms; t += 20) {
      Window f;
      int revert;
      XGetInputFocus(x_, &f, &revert);
      if (f == w) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The boss key brings boss up over the window, the program waiting; a
  // key ends boss, and the same window comes back, moving and with the keys.
  void CoverAndUncover(Child& host, Window w) {
    ASSERT_TRUE(Focused(w));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // music to hear before boss
    Key(XK_b);
    const Window boss = WaitForNamed("Boss Key Window");
    ASSERT_NE(boss, 0u) << "boss's window came up";
    EXPECT_TRUE(WaitUntilGone("w31-host")) << "the program's window hides behind the cover";
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));  // a whole second of the timeline at least
    EXPECT_EQ(host.Wait(0), -1) << "the program waits for boss";

    Key(XK_a);  // ends boss
    EXPECT_TRUE(WaitUntilGone("Boss Key Window")) << "boss has gone";
    EXPECT_EQ(WaitForNamed("w31-host"), w) << "the same window is back";
    EXPECT_TRUE(Animates(w)) << "the scene goes on";
    EXPECT_EQ(host.Wait(200), -1);
    EXPECT_TRUE(Focused(w)) << "the keys come back to the program";
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // and after
    Key(XK_r);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // Escape ends the program with its log written; the log's text in *text.
  void EndWithEscape(Child& host, std::string* text) {
    Key(XK_Escape);
    const std::string out = host.ReadAll(10000);
    EXPECT_EQ(host.Wait(10000), 0) << out;
    EXPECT_NE(out.find("profile log written to p.log"), std::string::npos) << out;
    std::ifstream log(work_ / "p.log", std::ios::binary);
    text->assign((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text->rfind("Run Gauge Log [p.log]:\r\n", 0), 0u) << *text;
    EXPECT_NE(text->find("Sprites ["), std::string::npos) << *text;
  }

  // The timeline: "seconds,ticks,Root Node,...,Idle", a row a second and one
  // for the last part, whose time is the session's end. The log counts every
  // period of the session; the rows hold what it counts, those of the
  // seconds boss covered too, a second's ticks each, all of them Idle.
  void ExpectTheTimelineHoldsTheLog(const std::string& text) {
    std::ifstream csv(work_ / "t.csv");
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line, "seconds,ticks,Root Node,Frame,Update,Render,Sprites,Overlay,Present,Idle");
    std::vector<std::vector<double>> rows;
    while (std::getline(csv, line)) {
      if (line.rfind("event,", 0) == 0) continue;  // read by ExpectTheTimelinesEvents
      std::vector<double> row;
      for (size_t at = 0; at <= line.size();) {
        const size_t comma = std::min(line.find(',', at), line.size());
        row.push_back(std::stod(line.substr(at, comma - at)));
        at = comma + 1;
      }
      ASSERT_EQ(row.size(), 10u) << line;
      rows.push_back(row);
    }
    ASSERT_GE(rows.size(), 4u);
    const size_t figures = text.find("Profile Duration = ");
    ASSERT_NE(figures, std::string::npos) << text;
    const double duration = std::stod(text.substr(text.find('[', figures) + 1));
    const double session = 1000 * rows.back()[0], charged = [&] {
      double sum = 0;
      for (const auto& r : rows) sum += r[1];
      return sum;
    }();
    int covered = 0;
    for (size_t k = 0; k + 1 < rows.size(); ++k) {
      // Read within a frame or two of its second's end, even on a busy machine.
      const double span = rows[k][0] - (k ? rows[k - 1][0] : 0);
      EXPECT_NEAR(rows[k][1], 1000 * span, 100) << "a second's ticks at " << rows[k][0];
      if (rows[k][9] > 99.5) ++covered;
    }
    std::printf("[ cover screen ] session %.0f ms, Duration %.0f ticks, rows %.0f ticks; %d rows all Idle\n", session,
                duration, charged, covered);
    EXPECT_NEAR(duration, session, 0.02 * session + 2) << "every period of the session is counted";
    EXPECT_NEAR(charged, duration, 0.02 * duration + 2) << "the rows hold the log's ticks";
    EXPECT_GE(covered, 1) << "a second that boss covered, all of it Idle";
  }

  // The timeline has the session's events as rows of their own, in order.
  void ExpectTheTimelinesEvents() {
    std::ifstream events_csv(work_ / "t.csv");
    std::vector<std::pair<double, std::string>> events;
    for (std::string line; std::getline(events_csv, line);)
      if (line.rfind("event,", 0) == 0) {
        const size_t comma = line.find(',', 6);
        events.push_back({std::stod(line.substr(6, comma - 6)), line.substr(comma + 1)});
      }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].second, "cover screen shown");
    EXPECT_EQ(events[1].second, "cover screen gone");
    EXPECT_EQ(events[2].second, "counts cleared");
    EXPECT_GT(events[0].first, 0.5) << "after the music before boss";
    EXPECT_GE(events[1].first - events[0].first, 0.3) << "boss was up 300 ms at least";
    EXPECT_GT(events[2].first, events[1].first + 0.5);
  }

  // Muted while boss showed: the one long stretch of silence in the file,
  // with the music before and after it.
  void ExpectSilenceWhileBossShowed() {
    std::ifstream wav(work_ / "mix.wav", std::ios::binary);
    const std::string sound((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
    ASSERT_GT(sound.size(), 44u + 22050u * 3 / 2);
    size_t longest = 0, at = 0, run = 0;
    for (size_t i = 44 + 2 * 735; i < sound.size(); ++i) {
      run = static_cast<uint8_t>(sound[i]) == 128 ? run + 1 : 0;
      if (run > longest) longest = run, at = i + 1 - run;
    }
    EXPECT_GE(longest, 22050u / 4) << "at least the 300 ms that boss was up";
    EXPECT_GT(at, 44u + 22050u / 2) << "the music played before boss";
    EXPECT_LT(at + longest, sound.size() - 22050 / 2) << "and after";
  }
};

TEST_F(HostOnXvfb, BossHidesTheWindowAndTheProgramGoesOnAfterIt) {
  if (testing_support::Emulated())
    GTEST_SKIP()
        << "w31-host starts boss itself, and this machine's kernel cannot run a program for the emulated processor";
  // boss, started by the boss key, runs in this process's own network
  // namespace: another boss of this user elsewhere cannot end it at once.
  if (const std::string why = testing_support::BossInTheWay(); !why.empty()) GTEST_SKIP() << why;
  Child host({"/bin/sh", "-c",
              "cd '" + work_.string() + "' && exec '" + BuiltCommand("w31-host") +
                  "' --out mix.wav --log p.log --timeline t.csv"},
             {"DISPLAY=" + display_});
  const Window w = WaitForNamed("w31-host");
  ASSERT_NE(w, 0u) << "the program's window";
  MoveTo(512, 384);  // over the middle of both windows: the keys go there
  EXPECT_TRUE(Animates(w));
  ASSERT_NO_FATAL_FAILURE(CoverAndUncover(host, w));
  std::string log;
  EndWithEscape(host, &log);
  ASSERT_NO_FATAL_FAILURE(ExpectTheTimelineHoldsTheLog(log));
  ASSERT_NO_FATAL_FAILURE(ExpectTheTimelinesEvents());
  ExpectSilenceWhileBossShowed();
}

// A private directory for one test (mode 0700, as a Wayland runtime
// directory must be); removed by the test.
fs::path PrivateDirectory(const char* stem) {
  std::string path = (fs::temp_directory_path() / (std::string(stem) + "XXXXXX")).string();
  return ::mkdtemp(path.data()) ? fs::path(path) : fs::path();
}

// A private directory removed with all it holds when the test ends, a failed
// assertion included.
struct PrivateScratch {
  fs::path path;
  explicit PrivateScratch(const char* stem) : path(PrivateDirectory(stem)) {}
  ~PrivateScratch() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  PrivateScratch(const PrivateScratch&) = delete;
  PrivateScratch& operator=(const PrivateScratch&) = delete;
};

// Weston with its X11 backend, in an Xvfb of its own: what its Wayland
// clients draw shows in its X window, and X input reaches them.
class HostOnWeston : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/weston")) return;
    server_ = testing_support::XServer::Start();
    if (!server_ || !server_->Display()) return;
    x_ = server_->Display();
    runtime_ = PrivateDirectory("w31_host_weston_");
    socket_ = "w31-host-" + std::to_string(::getpid());
    weston_ = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec /usr/bin/weston --backend=x11-backend.so --use-pixman --socket=" + socket_ +
                                     " --width=1024 --height=768 --idle-time=0 >'" +
                                     (runtime_ / "weston.log").string() + "' 2>&1"},
        std::vector<std::string>{"DISPLAY=" + server_->Name(), "XDG_RUNTIME_DIR=" + runtime_.string()});
    for (int t = 0; t < 10000 && !fs::exists(runtime_ / socket_); t += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static void TearDownTestSuite() {
    weston_.reset();
    if (!runtime_.empty()) fs::remove_all(runtime_);
    x_ = nullptr;
    server_.reset();
  }
  void SetUp() override {
    if (!fs::exists("/usr/bin/weston")) GTEST_SKIP() << "no weston here (Debian's weston package)";
    if (!server_) GTEST_SKIP() << "no Xvfb here (apt-get install xvfb)";
    ASSERT_NE(x_, nullptr) << "Xvfb did not start";
    ASSERT_TRUE(fs::exists(runtime_ / socket_)) << "weston did not start";
    work_ = PrivateDirectory("w31_host_w_");
    ASSERT_FALSE(work_.empty());
  }
  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }

  // w31-host on Weston alone: SDL's wayland driver, no X display.
  Child Start(const std::string& args, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{"/usr/bin/env", "WAYLAND_DISPLAY=" + socket_, "XDG_RUNTIME_DIR=" + runtime_.string(),
                                  "SDL_VIDEODRIVER=wayland", "DISPLAY="};
#if defined(__SANITIZE_ADDRESS__)
    // The GL driver that SDL loads for a Wayland window leaks, and is unloaded
    // before the leak check can name it: no leak check for this child.
    const char* asan = std::getenv("ASAN_OPTIONS");
    argv.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
#endif
    argv.insert(argv.end(), more.begin(), more.end());
    argv.insert(
        argv.end(),
        {"/bin/sh", "-c", "cd '" + work_.string() + "' && exec '" + BuiltCommand("w31-host") + "' " + args + " 2>&1"});
    return Child(argv);
  }

  // The screen's pixels that have the sky's colour at the top of the host's
  // scene (0x0A1030: no other client and nothing of Weston's has it).
  static size_t SkyPixels(std::vector<unsigned long>* shot = nullptr) {
    XImage* img = XGetImage(x_, DefaultRootWindow(x_), 0, 0, 1024, 768, AllPlanes, ZPixmap);
    if (!img) return 0;
    size_t n = 0;
    for (int y = 0; y < 768; ++y)
      for (int x = 0; x < 1024; ++x) {
        const unsigned long p = XGetPixel(img, x, y) & 0xFFFFFF;
        n += p == 0x0A1030;
        if (shot) shot->push_back(p);
      }
    XDestroyImage(img);
    return n;
  }

  static std::unique_ptr<testing_support::XServer> server_;
  static Display* x_;
  static fs::path runtime_;
  static std::string socket_;
  static std::unique_ptr<Child> weston_;
  fs::path work_;
};

std::unique_ptr<testing_support::XServer> HostOnWeston::server_;
Display* HostOnWeston::x_ = nullptr;
fs::path HostOnWeston::runtime_;
std::string HostOnWeston::socket_;
std::unique_ptr<Child> HostOnWeston::weston_;

TEST_F(HostOnWeston, TheWindowIsOnTheScreenAndEscapeEndsIt) {
  ASSERT_EQ(SkyPixels(), 0u) << "nothing of the scene before it starts";
  Child host = Start("--size 640x480 --out mix.wav --log p.log");
  // The top rows of a 640 x 480 scene hold about 20,000 pixels of the sky's
  // first colour; the overlay and the sprites cover the rest.
  size_t sky = 0;
  for (int t = 0; t < 10000 && sky < 10000 && host.Wait(0) == -1; t += 100) {
    sky = SkyPixels();
    if (sky < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(sky, 10000u) << "the scene's pixels are on the screen";
  std::vector<unsigned long> first, later;
  SkyPixels(&first);
  bool moved = false;
  for (int t = 0; t < 2000 && !moved; t += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later.clear();
    SkyPixels(&later);
    moved = later != first;
  }
  EXPECT_TRUE(moved) << "the scene animates";
  EXPECT_EQ(host.Wait(0), -1) << "it runs until asked to end";

  testing_support::SendKey(x_, XK_Escape);  // to the window Weston gave the keyboard
  const std::string out = host.ReadAll(10000);
  EXPECT_EQ(host.Wait(5000), 0) << out;
  EXPECT_NE(out.find("profile log written to p.log"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(work_ / "p.log"));
  for (int t = 0; t < 2000 && SkyPixels() != 0; t += 100) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(SkyPixels(), 0u) << "the window has gone";
}

// Where SDL can make no window to draw into, the program says so in one line
// and ends with 1, before it writes or plays anything.
TEST_F(HostOnWeston, WithoutAWayToDrawItRefusesInOneLine) {
  // Without its EGL library SDL's Wayland driver can give a window no surface.
  Child host = Start("--out mix.wav --log p.log", {"SDL_VIDEO_EGL_DRIVER=" + (work_ / "no-libEGL.so").string()});
  const std::string out = host.ReadAll(10000);
  EXPECT_EQ(host.Wait(5000), 1) << out;
  // (A libdecor without its plugins adds its own two lines before ours.)
  size_t ours = 0;
  for (size_t at = 0; (at = out.find("w31-host:", at)) != std::string::npos; at += 9) ++ours;
  EXPECT_EQ(ours, 1u) << out;
  EXPECT_NE(out.find("w31-host: cannot open a window: "), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_TRUE(fs::is_empty(work_)) << "nothing written";
}

// An X server that goes away under the window ends the run as a signal
// would: one line naming the display, exit 1, the log written and the WAV
// file's header true.
TEST(HostLosingItsXServer, EndsWithItsLogAndATrueHeader) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb here (apt-get install xvfb)";
  const PrivateScratch scratch("w31_host_lost_");
  const fs::path& work = scratch.path;
  ASSERT_FALSE(work.empty());
  auto xvfb = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  const std::string display = ":" + xvfb->ReadLine(20000);
  ASSERT_NE(display, ":") << "Xvfb did not start";
  Child host(
      {"/bin/sh", "-c",
       "cd '" + work.string() + "' && exec '" + BuiltCommand("w31-host") + "' --out mix.wav --log p.log 2>err.txt"},
      {"DISPLAY=" + display, "TMPDIR=" + work.string()});
  // Under way: half a second of sound written.
  std::error_code ec;
  for (int t = 0; t < 20000 && !(fs::file_size(work / "mix.wav", ec) > 44 + 22050 / 2 && !ec); t += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  xvfb->Kill(SIGKILL);
  xvfb.reset();
  const std::string out = host.ReadAll(10000);
  EXPECT_EQ(host.Wait(10000), 1) << out;
  std::ifstream err(work / "err.txt");
  const std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, "w31-host: lost the display " + display + " (its X server went away)\n");
  EXPECT_NE(out.find("profile log written to p.log"), std::string::npos) << out;
  std::ifstream log(work / "p.log", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("Run Gauge Log [p.log]:\r\n", 0), 0u) << text;
  std::ifstream wav(work / "mix.wav", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 44u + 22050 / 2);
  const uint32_t data = uint32_t(uint8_t(bytes[40])) | uint32_t(uint8_t(bytes[41])) << 8 |
                        uint32_t(uint8_t(bytes[42])) << 16 | uint32_t(uint8_t(bytes[43])) << 24;
  EXPECT_EQ(bytes.size(), 44 + data + (data & 1)) << "the header says what the file holds";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"err.txt", "mix.wav", "p.log"})) << "nothing else left behind";
}

}  // namespace
