#include "window.h"

#include <SDL.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "w31/user.h"

namespace host {

Window::~Window() {
  if (window_) SDL_DestroyWindow(window_);
  if (video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

bool Window::Open(int width, int height, std::string* error) {
  // Only a window system: SDL's offscreen and dummy drivers show nothing and
  // take no keys, and a program on them would run unseen.
  const std::vector<w31::user::WindowSystem> systems = w31::user::WindowSystems();
  if (systems.empty()) {
    *error = std::string("cannot open a window: SDL_VIDEODRIVER=") + std::getenv("SDL_VIDEODRIVER") +
             " names no window system (x11, wayland); try --headless";
    return false;
  }
  // Each display named, in SDL's order, until one opens; what became of
  // those that did not, for the error.
  std::string tried, unset;
  for (const w31::user::WindowSystem& ws : systems) {
    if (ws.display.empty()) {
      unset += (unset.empty() ? "" : " and ") + std::string(ws.variable);
      continue;
    }
    std::string why = ws.why;
    if (why.empty()) {
      SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, ws.driver, SDL_HINT_OVERRIDE);
      // Our frames go straight to the window system's own surface where it
      // has one (X11): through OpenGL SDL would load a GL and re-create the
      // window (unmapped and mapped again, losing its focus) at the first
      // frame, all for a plain copy. Where it has none (Wayland), SDL's
      // renderer makes the window's surface, and only with this hint on.
      // Set over the environment there: a "0" in it could only leave the
      // window empty.
      if (ws.ownSurface)
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
      else
        SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "1", SDL_HINT_OVERRIDE);
      if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
        video_ = true;
        break;
      }
      why = "cannot be reached";
    }
    tried += (tried.empty() ? "" : ", and ") + std::string(ws.variable) + " " + ws.display + " " + why;
  }
  if (!video_) {
    if (tried.empty()) tried = "no display (" + unset + (systems.size() > 1 ? " are" : " is") + " not set)";
    *error = "cannot open a window: " + tried + "; try --headless";
    return false;
  }
  window_ = SDL_CreateWindow("w31-host", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                             SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  if (!window_) {
    *error = std::string("cannot open a window: ") + SDL_GetError();
    return false;
  }
  // A window we cannot draw into would run unseen: refused here, not found
  // out frame by frame.
  if (!SDL_GetWindowSurface(window_)) {
    const std::string why = SDL_GetError();
    *error = std::string("cannot draw into a window on ") + SDL_GetCurrentVideoDriver() + ": " +
             (why.empty() ? "SDL gives it no surface" : why);
    return false;
  }
  Raise();
  return true;
}

namespace {
void (*g_lost)() = nullptr;
}  // namespace

void Window::OnLostDisplay(void (*lost)()) {
  if (std::strcmp(SDL_GetCurrentVideoDriver(), "x11") != 0) return;
  // Xlib as SDL loaded it: the host itself does not link it.
  using Handler = int (*)(void*);
  using SetHandler = Handler (*)(Handler);
  void* x11 = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
  auto set = x11 ? reinterpret_cast<SetHandler>(::dlsym(x11, "XSetIOErrorHandler")) : nullptr;
  if (!set) return;
  g_lost = lost;
  set([](void*) {
    g_lost();
    return 0;
  });
}

void Window::Abandon() {
  window_ = nullptr;
  video_ = false;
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
