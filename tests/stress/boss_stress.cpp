// 100 starts of boss on an X server of its own (Xvfb): each time its window
// must be mapped with the picture's title, and a key must end it with exit
// code 0. Under the sanitizer build a leak in boss fails its exit code.
// gtest first: X11's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "stress.h"
#include "support/process.h"
#include "support/xserver.h"

namespace {

using testing_support::BuiltCommand;
using testing_support::BuiltProgram;
using testing_support::Child;
namespace fs = std::filesystem;

constexpr int kStarts = 100;

TEST(Stress, AHundredStartsOfBossOnXvfb) {
  const auto server = testing_support::XServer::Start();
  if (!server) GTEST_SKIP() << "no Xvfb here (apt-get install xvfb)";
  Display* x = server->Display();
  ASSERT_NE(x, nullptr) << "Xvfb did not start";
  const std::string display = server->Name();
  const fs::path work = fs::temp_directory_path() / ("stress_boss_" + std::to_string(::getpid()));
  fs::create_directories(work);
  fs::copy_file(fs::path(BuiltProgram("boss")).parent_path().parent_path() / "share/w31/BOSS.BMP", work / "BOSS.BMP",
                fs::copy_options::overwrite_existing);

  std::vector<double> toWindow;
  int lostKeys = 0;  // starts whose first key, sent as soon as the window was mapped, did not end them
  const stress::Stopwatch clock;
  for (int start = 0; start < kStarts; ++start) {
    const stress::Stopwatch one;
    Child boss({"/bin/sh", "-c", "cd '" + work.string() + "' && exec '" + BuiltCommand("boss") + "'"},
               {"DISPLAY=" + display});
    Window w = 0;
    for (int t = 0; t < 10000 && !w; t += 5) {
      w = testing_support::FindViewable(x, [&](Window c) {
        return testing_support::WindowName(x, c) == "Boss Key Window" && testing_support::WindowPid(x, c) == boss.pid();
      });
      if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(w, 0u) << "start " << start << ": no window";
    toWindow.push_back(one.Seconds());
    // A key at once; another every half second while boss is still there.
    int keys = 0, status = -1;
    while (status == -1 && keys < 20) {
      testing_support::SendKey(x, XK_space);
      ++keys;
      status = boss.Wait(500);
    }
    ASSERT_EQ(status, 0) << "start " << start << ": a key must end it with exit code 0";
    if (keys > 1) ++lostKeys;
  }
  const double seconds = clock.Seconds();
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
