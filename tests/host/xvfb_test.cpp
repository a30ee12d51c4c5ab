// w31-host's window on an X server of its own (Xvfb): it animates, the boss
// key hides it behind boss and the program goes on once boss has gone,
// and Escape ends it with its log.
// gtest first: X11's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/xserver.h"

namespace {

using testing_support::BuiltCommand;
using testing_support::BuiltProgram;
using testing_support::Child;
namespace fs = std::filesystem;

class HostOnXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = testing_support::XServer::Start();
    if (!server_) return;
    display_ = server_->Name();
    x_ = server_->Display();
  }
  static void TearDownTestSuite() {
    x_ = nullptr;
    server_.reset();
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no Xvfb here (apt-get install xvfb)";
    ASSERT_NE(x_, nullptr) << "Xvfb did not start";
    work_ = fs::temp_directory_path() / ("w31_host_x_" + std::to_string(::getpid()));
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(work_); }

  // A viewable window named title.
  static Window Find(const std::string& title) {
    return testing_support::FindViewable(x_, [&title](Window w) { return testing_support::WindowName(x_, w) == title; });
  }
  static Window WaitFor(const std::string& title, bool present, int timeout_ms = 10000) {
    for (int t = 0; t < timeout_ms; t += 20) {
      const Window w = Find(title);
      if ((w != 0) == present) return present ? w : 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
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
  static void Key(KeySym k) { testing_support::SendKey(x_, k); }

  static void MoveTo(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, 0);
    XFlush(x_);
  }

  // boss runs one copy per user: while another runs (a test beside ours on
  // a shared machine), the one we start ends at once.
  static bool BossRunning() {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      if (!stat || !std::getline(stat, line)) continue;
      // "pid (comm) state ...": a zombie holds no claim.
      const size_t close = line.rfind(')');
      if (line.find("(boss)") != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') return true;
    }
    return false;
  }

  static std::string display_;
  static std::unique_ptr<testing_support::XServer> server_;
  static Display* x_;
  fs::path work_;
};

std::string HostOnXvfb::display_;
std::unique_ptr<testing_support::XServer> HostOnXvfb::server_;
Display* HostOnXvfb::x_ = nullptr;

TEST_F(HostOnXvfb, BossHidesTheWindowAndTheProgramGoesOnAfterIt) {
  if (testing_support::Emulated())
    GTEST_SKIP() << "w31-host starts boss itself, and this machine's kernel cannot run a program for the emulated processor";
  if (BossRunning()) GTEST_SKIP() << "another boss runs for this user: a second copy would end at once";
  Child host({"/bin/sh", "-c",
              "cd '" + work_.string() + "' && exec '" + BuiltCommand("w31-host") + "' --out mix.wav --log p.log"},
             {"DISPLAY=" + display_});
  const Window w = WaitFor("w31-host", true);
  ASSERT_NE(w, 0u) << "the program's window";
  MoveTo(512, 384);  // over the middle of both windows: the keys go there
  EXPECT_TRUE(Animates(w));

  ASSERT_TRUE(Focused(w));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // music to hear before boss
  Key(XK_b);
  const Window boss = WaitFor("Boss Key Window", true);
  ASSERT_NE(boss, 0u) << "boss's window came up";
  EXPECT_NE(WaitFor("w31-host", false), 0u) << "the program's window hides behind the cover";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host.Wait(0), -1) << "the program waits for boss";

  Key(XK_a);  // ends boss
  EXPECT_NE(WaitFor("Boss Key Window", false), 0u) << "boss has gone";
  EXPECT_EQ(WaitFor("w31-host", true), w) << "the same window is back";
  EXPECT_TRUE(Animates(w)) << "the scene goes on";
  EXPECT_EQ(host.Wait(200), -1);
  EXPECT_TRUE(Focused(w)) << "the keys come back to the program";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // and after

  Key(XK_Escape);
  const std::string out = host.ReadAll(10000);
  EXPECT_EQ(host.Wait(10000), 0) << out;
  EXPECT_NE(out.find("profile log written to p.log"), std::string::npos) << out;
  std::ifstream log(work_ / "p.log", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("Run Gauge Log [p.log]:\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("Sprites ["), std::string::npos) << text;

  // Muted while boss showed: the one long stretch of silence in the file,
  // with the music before and after it.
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

}  // namespace
