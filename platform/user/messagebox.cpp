// MessageBox: an SDL message box where a display is, else one line on
// standard error; the simulated driver journals it.
#include <SDL.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backends/sim/sim.h"
#include "user/user.h"

namespace w31::user {
namespace {
std::atomic<bool> g_sim{false};

bool HaveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}
}  // namespace

bool SelectMessageBoxDriver(const std::string& name) {
  if (name != "sdl" && name != "sim") return false;
  g_sim = name == "sim";
  return true;
}

}  // namespace w31::user

int16_t MessageBox(HWND owner, const char* text, const char* caption, uint16_t style) {
  text = text ? text : "";
  caption = caption ? caption : "Error";
  if (w31::user::g_sim) {
    w31::sim::Record(w31::sim::Format("MessageBox(0x%04X, \"%s\", \"%s\", 0x%04X)", owner, text, caption, style));
    return IDOK;
  }
  if (w31::user::HaveDisplay() && SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption, text, nullptr) == 0)
    return IDOK;  // shown, and closed by the user
  std::string line = std::string(caption) + ": " + text + "\n";
  (void)!::write(2, line.data(), line.size());
  return IDOK;
}
