// The boss program's time from start to first paint: starts Xvfb, then runs
// boss ten times, each time from its launch until the screen shows the
// picture's pixel at the window's centre, and ends it with a key press.
// Prints each time and the median.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts a program; with stdout_fd, its standard output goes there.
pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& env, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> store;
  for (char** e = environ; *e; ++e) store.emplace_back(*e);
  store.insert(store.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: first_paint BOSS_PROGRAM BOSS.BMP\n");
    return 2;
  }
  const std::string program = argv[1];
  std::ifstream f(argv[2], std::ios::binary);
  const std::vector<uint8_t> bmp((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bmp.size() < 1078 + 640 * 480) {
    std::fprintf(stderr, "first_paint: %s is not the 640 x 480 picture\n", argv[2]);
    return 2;
  }
  // The centre pixel (320, 240) of the bottom-up picture, as the screen shows it.
  const uint8_t index = bmp[1078 + size_t(479 - 240) * 640 + 320];
  const unsigned long want =
      (unsigned long)bmp[54 + 4 * index + 2] << 16 | bmp[54 + 4 * index + 1] << 8 | bmp[54 + 4 * index];

  // Xvfb picks a free display and names it on the pipe once it is ready.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t xvfb =
      Spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, pipe_fds[1]);
  close(pipe_fds[1]);
  std::string number;
  char c;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(pipe_fds[0]);
  const std::string display = ":" + number;
  Display* x = number.empty() ? nullptr : XOpenDisplay(display.c_str());
  if (!x) {
    std::fprintf(stderr, "first_paint: no X server\n");
    kill(xvfb, SIGTERM);
    return 1;
  }
  std::vector<double> ms;
  for (int run = 0; run < 10; ++run) {
    // A black screen where the window will be, so the first paint shows.
    XSetWindowBackground(x, DefaultRootWindow(x), 0);
    XClearWindow(x, DefaultRootWindow(x));
    XSync(x, False);
    const auto t0 = Clock::now();
    const pid_t boss = Spawn({program}, {"DISPLAY=" + display});
    bool shown = false;
    while (!shown && Clock::now() - t0 < std::chrono::seconds(10)) {
      XImage* img = XGetImage(x, DefaultRootWindow(x), 192 + 320, 144 + 240, 1, 1, AllPlanes, ZPixmap);
      shown = img && (XGetPixel(img, 0, 0) & 0xFFFFFF) == want;
      if (img) XDestroyImage(img);
      if (!shown) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::printf("run %d: %s after %.1f ms\n", run + 1, shown ? "first paint" : "nothing shown", ms.back());
    XTestFakeMotionEvent(x, -1, 500, 400, 0);
    const KeyCode k = XKeysymToKeycode(x, XK_space);
    XTestFakeKeyEvent(x, k, True, 0);
    XTestFakeKeyEvent(x, k, False, 0);
    XFlush(x);
    int status;
    for (int i = 0; i < 500 && waitpid(boss, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(boss, SIGKILL);
    waitpid(boss, &status, 0);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start to first paint, median of 10: %.1f ms (min %.1f, max %.1f)\n", (ms[4] + ms[5]) / 2, ms.front(),
              ms.back());
  XCloseDisplay(x);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return 0;
}
