#include "window.h"

#include <SDL.h>

#include <cstdlib>
#include <string_view>

#include "backends/sdl/wayland.h"

namespace host {

Window::~Window() {
  if (window_) SDL_DestroyWindow(window_);
  if (video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

bool Window::Open(int width, int height, std::string* error) {
  // A machine with no display must not get SDL's off-screen or dummy
  // drivers by chance: they show nothing and take no keys.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
  };
  const char* forced = set("SDL_VIDEODRIVER");
  const char* x11 = set("DISPLAY");
  const char* wayland = set("WAYLAND_DISPLAY");
  if (!forced && !x11 && !wayland) {
    *error = "cannot open a window: no display (DISPLAY and WAYLAND_DISPLAY are not set); try --headless";
    return false;
  }
  // Only an X display named: SDL is kept from probing for a Wayland one,
  // whose library complains on standard error when it finds none.
  if (!forced && !wayland) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  // SDL crashes on a Wayland compositor without a seat: where SDL may take
  // Wayland (named in SDL_VIDEODRIVER, or WAYLAND_DISPLAY set with no list),
  // there must be one, or SDL is held to X alone. A compositor handed over
  // as a socket (WAYLAND_SOCKET) is left to SDL: asking it would use it up.
  const auto names = [forced](const char* driver) {
    return forced && std::string_view(forced).find(driver) != std::string_view::npos;
  };
  std::string why;  // what is wrong with the compositor, if anything
  if ((forced ? names("wayland") : wayland != nullptr) && !set("WAYLAND_SOCKET")) {
    if (!w31::sdl::WaylandSeat(&why)) {
      if (!x11 || (forced && !names("x11"))) {
        *error = std::string("cannot open a window: WAYLAND_DISPLAY ") + (wayland ? wayland : "wayland-0") + " " +
                 why + "; try --headless";
        return false;
      }
      SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
    }
  }
  // Our frames go straight to the window system's surface: through OpenGL
  // SDL would load a GL and re-create the window (unmapped and mapped again,
  // losing its focus) at the first frame, all for a plain copy.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // The displays the environment names, for an error.
  std::string unreachable = "cannot open a window: ";
  if (x11) unreachable += std::string("DISPLAY ") + x11;
  if (wayland && why.empty()) unreachable += (x11 ? " or " : "") + std::string("WAYLAND_DISPLAY ") + wayland;
  unreachable += " cannot be reached";
  if (!why.empty()) unreachable += std::string(", and WAYLAND_DISPLAY ") + wayland + " " + why;
  unreachable += "; try --headless";
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    *error = !forced ? unreachable
                     : std::string("cannot open a window: ") + SDL_GetError() +
                           (why.empty() ? "" : std::string(", and WAYLAND_DISPLAY ") + wayland + " " + why) +
                           "; try --headless";
    return false;
  }
  video_ = true;
  const std::string driver = SDL_GetCurrentVideoDriver();
  if (!forced && (driver == "offscreen" || driver == "dummy")) {  // SDL found neither and fell back
    *error = unreachable;
    return false;
  }
  window_ = SDL_CreateWindow("w31-host", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                             SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  if (!window_) {
    *error = std::string("cannot open a window: ") + SDL_GetError();
    return false;
  }
  Raise();
  return true;
}

void Window::Raise() {
  SDL_RaiseWindow(window_);
  SDL_SetWindowInputFocus(window_);  // a window manager would give it; without one, this does
}

void Window::Hide() { SDL_HideWindow(window_); }

void Window::Show() {
  SDL_ShowWindow(window_);
  Raise();
}

void Window::Size(int* width, int* height) const { SDL_GetWindowSize(window_, width, height); }

void Window::Present(const Frame& f) {
  SDL_Surface* target = SDL_GetWindowSurface(window_);
  if (!target) return;
  // SDL only reads the pixels of a blit's source.
  SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(f.px.data()), f.width, f.height, 32,
                                                       f.width * 4, SDL_PIXELFORMAT_RGB888);
  if (src) {
    SDL_BlitSurface(src, nullptr, target, nullptr);
    SDL_FreeSurface(src);
  }
  SDL_UpdateWindowSurface(window_);
}

}  // namespace host
