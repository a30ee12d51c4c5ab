// 100 starts of boss on an X server of its own (Xvfb): each time its window
// must be mapped with the picture's title, and a key must end it with exit
// code 0. Under the sanitizer build a leak in boss fails its exit code.
// gtest first: X11's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "stress.h"
#include "support/process.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::Child;
namespace fs = std::filesystem;

constexpr int kStarts = 100;

long Pid(Display* x, Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success && data && n == 1)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

// The mapped window titled "Boss Key Window" of process pid, or 0.
Window Search(Display* x, Window w, int pid) {
  char* name = nullptr;
  if (XFetchName(x, w, &name) && name) {
    const bool ours = std::string(name) == "Boss Key Window" && Pid(x, w) == pid;
    XFree(name);
    XWindowAttributes a;
    if (ours && XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = Search(x, kids[i], pid);
  if (kids) XFree(kids);
  return found;
}

TEST(Stress, AHundredStartsOfBossOnXvfb) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb here (apt-get install xvfb)";
  // Windows come and go while we look at them: a request about one that has
  // just gone is no error here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Child server({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
  const std::string number = server.ReadLine(60000);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string display = ":" + number;
  Display* x = XOpenDisplay(display.c_str());
  ASSERT_NE(x, nullptr);
  const fs::path work = fs::temp_directory_path() / ("stress_boss_" + std::to_string(::getpid()));
  fs::create_directories(work);
  fs::copy_file(fs::path(BuiltProgram("boss")).parent_path().parent_path() / "share/w31/BOSS.BMP", work / "BOSS.BMP",
                fs::copy_options::overwrite_existing);

  std::vector<double> toWindow;
  int lostKeys = 0;  // starts whose first key, sent as soon as the window was mapped, did not end them
  const stress::Stopwatch clock;
  for (int start = 0; start < kStarts; ++start) {
    const stress::Stopwatch one;
    Child boss({"/bin/sh", "-c", "cd '" + work.string() + "' && exec '" + BuiltProgram("boss") + "'"},
               {"DISPLAY=" + display});
    Window w = 0;
    for (int t = 0; t < 10000 && !w; t += 5) {
      w = Search(x, DefaultRootWindow(x), boss.pid());
      if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(w, 0u) << "start " << start << ": no window";
    toWindow.push_back(one.Seconds());
    // A key at once; another every half second while boss is still there.
    int keys = 0, status = -1;
    while (status == -1 && keys < 20) {
      XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_space), True, 0);
      XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_space), False, 0);
      XFlush(x);
      ++keys;
      status = boss.Wait(500);
    }
    ASSERT_EQ(status, 0) << "start " << start << ": a key must end it with exit code 0";
    if (keys > 1) ++lostKeys;
  }
  const double seconds = clock.Seconds();
  XCloseDisplay(x);
  fs::remove_all(work);
  std::sort(toWindow.begin(), toWindow.end());
  char text[220];
  std::snprintf(text, sizeof text,
                "%d starts in %.1f s, each ended by a key with exit code 0 (%d needed a second key); "
                "to window median %.0f ms, max %.0f ms",
                kStarts, seconds, lostKeys, 1000 * toWindow[toWindow.size() / 2], 1000 * toWindow.back());
  stress::Figures("boss", text);
}

}  // namespace
