// The real display, on SDL2 (X11, or Wayland through SDL): each window is a
// borderless SDL window at its place; its 8-bit pixels are shown through the
// system palette; keys, buttons, focus, exposure and close requests become
// messages.
//
// Only a window system is used: X11 where DISPLAY is set, Wayland where
// WAYLAND_DISPLAY is (SDL_VIDEODRIVER may narrow that to one of them). SDL's
// offscreen and dummy drivers have no screen and no input: a program on them
// would wait for ever, so without a window system opening fails.
//
// A window's class becomes its X11 WM_CLASS and its Wayland app id. SDL sets
// one name for every window of the process, when its video starts; we set
// each window's own through the window system's library that SDL has loaded.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "user/display_internal.h"

namespace w31::user {
namespace {

uint16_t VirtualKey(SDL_Keycode sym) {
  if (sym >= 'a' && sym <= 'z') return static_cast<uint16_t>(sym - 'a' + 'A');
  if ((sym >= '0' && sym <= '9') || sym == ' ') return static_cast<uint16_t>(sym);
  if (sym >= SDLK_F1 && sym <= SDLK_F12) return static_cast<uint16_t>(0x70 + (sym - SDLK_F1));
  switch (sym) {
    case SDLK_RETURN: return 0x0D;
    case SDLK_ESCAPE: return 0x1B;
    case SDLK_BACKSPACE: return 0x08;
    case SDLK_TAB: return 0x09;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return 0x10;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return 0x11;
    case SDLK_LALT:
    case SDLK_RALT: return 0x12;
    case SDLK_LEFT: return 0x25;
    case SDLK_UP: return 0x26;
    case SDLK_RIGHT: return 0x27;
    case SDLK_DOWN: return 0x28;
    default: return static_cast<uint16_t>(sym & 0xFF);
  }
}

const char* Variable(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// A function of a library already in the process (SDL's own X11 or Wayland
// client library), or null.
void* Loaded(const char* library, const char* function) {
  void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
  return handle ? ::dlsym(handle, function) : nullptr;
}

void SetX11Class(const SDL_SysWMinfo& info, const std::string& cls) {
  using SetClassHint = int (*)(Display*, Window, XClassHint*);
  auto set = reinterpret_cast<SetClassHint>(Loaded("libX11.so.6", "XSetClassHint"));
  if (!set) return;
  // The instance name half is the program's file name, as SDL gives it.
  std::string name = *w31::ProgramName() ? w31::ProgramName() : "w31", klass = cls;
  XClassHint hint{name.data(), klass.data()};
  set(info.info.x11.display, info.info.x11.window, &hint);
}

void SetWaylandAppId(const SDL_SysWMinfo& info, const std::string& cls) {
  // xdg_toplevel.set_app_id is request 3 of the xdg_toplevel interface.
  constexpr uint32_t kSetAppId = 3;
  using Marshal = void (*)(void*, uint32_t, ...);
  using Flush = int (*)(wl_display*);
  auto marshal = reinterpret_cast<Marshal>(Loaded("libwayland-client.so.0", "wl_proxy_marshal"));
  auto flush = reinterpret_cast<Flush>(Loaded("libwayland-client.so.0", "wl_display_flush"));
  if (!marshal || !flush || !info.info.wl.xdg_toplevel) return;
  marshal(info.info.wl.xdg_toplevel, kSetAppId, cls.c_str());
  flush(info.info.wl.display);
}

class SdlDisplay final : public DisplayBackend {
 public:
  ~SdlDisplay() override {
    for (auto& [h, w] : windows_) SDL_DestroyWindow(w);
    if (open_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  bool Open(std::string* error) override {
    // The click that activates a window reaches it, as on the old platform
    // (SDL would drop a click that comes with the focus).
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // Our windows are borderless pop-ups: no decorations to draw on Wayland.
    SDL_SetHint(SDL_HINT_VIDEO_WAYLAND_ALLOW_LIBDECOR, "0");
    const std::vector<WindowSystem> systems = WindowSystems();
    if (systems.empty()) {
      *error = std::string("no display: SDL_VIDEODRIVER=") + Variable("SDL_VIDEODRIVER") +
               " names no window system (x11, wayland)";
      return false;
    }
    // X11 first, as SDL itself prefers: it places windows where they ask.
    std::string tried;
    for (const WindowSystem& ws : systems) {
      if (!tried.empty()) tried += ", ";
      if (!ws.why.empty()) {  // "DISPLAY is not set", "WAYLAND_DISPLAY=w has no seat ..."
        tried += ws.variable + (ws.display.empty() ? "" : "=" + ws.display) + " " + ws.why;
        continue;
      }
      SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, ws.driver, SDL_HINT_OVERRIDE);
      // Where the window system gives a surface of its own (X11), frames go
      // straight to it: SDL would otherwise route them through an OpenGL
      // texture, and a software GL starts a worker thread per core and takes
      // tens of milliseconds to load, for a picture that is copied once.
      // Elsewhere the texture is the only way to the screen, whatever the
      // environment asks.
      if (ws.ownSurface)
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
      else
        SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "1", SDL_HINT_OVERRIDE);
      if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
        open_ = true;
        wayland_ = std::strcmp(ws.driver, "wayland") == 0;
        return true;
      }
      tried += std::string(ws.variable) + "=" + ws.display + " cannot be opened (" + SDL_GetError() + ")";
    }
    *error = std::string("no display: ").append(tried);
    return false;
  }

  RECT Desktop() override {
    SDL_Rect r{0, 0, 640, 480};
    SDL_GetDisplayBounds(0, &r);
    return RECT{static_cast<int16_t>(r.x), static_cast<int16_t>(r.y), static_cast<int16_t>(r.x + r.w),
                static_cast<int16_t>(r.y + r.h)};
  }

  bool CreateWindow(HWND hwnd, const char* className, const char* title, const RECT& r, std::string* error) override {
    SDL_Window* w = SDL_CreateWindow(title, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                     SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN);
    if (!w) {
      *error = std::string("cannot create a window: ") + SDL_GetError();
      return false;
    }
    windows_[hwnd] = w;
    classes_[hwnd] = className ? className : "";
    // X11 takes the class before the window is mapped; a Wayland toplevel
    // exists only once it is shown.
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!classes_[hwnd].empty() && SDL_GetWindowWMInfo(w, &info) && info.subsystem == SDL_SYSWM_X11)
      SetX11Class(info, classes_[hwnd]);
    return true;
  }

  void ShowWindow(HWND hwnd, bool show) override {
    SDL_Window* w = Of(hwnd);
    if (!w) return;
    if (show) {
      SDL_ShowWindow(w);
      SDL_RaiseWindow(w);
      SDL_SysWMinfo info;
      SDL_VERSION(&info.version);
      const std::string& cls = classes_[hwnd];
      if (wayland_ && !cls.empty() && SDL_GetWindowWMInfo(w, &info) && info.subsystem == SDL_SYSWM_WAYLAND)
        SetWaylandAppId(info, cls);
    } else {
      SDL_HideWindow(w);
    }
  }

  void DestroyWindow(HWND hwnd) override {
    if (SDL_Window* w = Of(hwnd)) SDL_DestroyWindow(w);
    windows_.erase(hwnd);
    classes_.erase(hwnd);
  }

  void Present(HWND hwnd, const uint8_t* pixels, int width, int height, const PALETTEENTRY* system) override {
    SDL_Window* w = Of(hwnd);
    SDL_Surface* s = w ? SDL_GetWindowSurface(w) : nullptr;
    if (!s || s->format->BytesPerPixel != 4) return;
    uint32_t lut[256];
    for (int i = 0; i < 256; ++i) lut[i] = SDL_MapRGB(s->format, system[i].peRed, system[i].peGreen, system[i].peBlue);
    SDL_LockSurface(s);
    const int rows = std::min(height, s->h), cols = std::min(width, s->w);
    for (int y = 0; y < rows; ++y) {
      auto* out = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(s->pixels) + y * s->pitch);
      const uint8_t* in = pixels + size_t(y) * width;
      for (int x = 0; x < cols; ++x) out[x] = lut[in[x]];
    }
    SDL_UnlockSurface(s);
    SDL_UpdateWindowSurface(w);
  }

  bool WaitEvent(DisplayEvent* ev) override {
    SDL_Event e;
    for (;;) {
      if (!SDL_WaitEvent(&e)) return false;
      if (Translate(e, ev)) return true;
    }
  }

 private:
  SDL_Window* Of(HWND hwnd) {
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : it->second;
  }
  HWND FromId(uint32_t id) {
    for (auto& [h, w] : windows_)
      if (SDL_GetWindowID(w) == id) return h;
    return 0;
  }

  bool Translate(const SDL_Event& e, DisplayEvent* ev) {
    switch (e.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        const bool system = (e.key.keysym.mod & KMOD_ALT) || e.key.keysym.sym == SDLK_F10;
        const bool down = e.type == SDL_KEYDOWN;
        *ev = {FromId(e.key.windowID),
               static_cast<uint16_t>(system ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP)),
               VirtualKey(e.key.keysym.sym), 1};
        return true;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        uint16_t m;
        switch (e.button.button) {
          case SDL_BUTTON_LEFT: m = down ? WM_LBUTTONDOWN : WM_LBUTTONUP; break;
          case SDL_BUTTON_RIGHT: m = down ? WM_RBUTTONDOWN : WM_RBUTTONUP; break;
          case SDL_BUTTON_MIDDLE: m = down ? WM_MBUTTONDOWN : WM_MBUTTONUP; break;
          default: return false;
        }
        *ev = {FromId(e.button.windowID), m, 0,
               MAKELPARAM(static_cast<int16_t>(e.button.x), static_cast<int16_t>(e.button.y))};
        return true;
      }
      case SDL_MOUSEMOTION:
        *ev = {FromId(e.motion.windowID), WM_MOUSEMOVE, 0,
               MAKELPARAM(static_cast<int16_t>(e.motion.x), static_cast<int16_t>(e.motion.y))};
        return true;
      case SDL_WINDOWEVENT: {
        const HWND h = FromId(e.window.windowID);
        switch (e.window.event) {
          case SDL_WINDOWEVENT_FOCUS_GAINED: *ev = {h, WM_ACTIVATE, WA_ACTIVE, 0}; return true;
          case SDL_WINDOWEVENT_FOCUS_LOST: *ev = {h, WM_ACTIVATE, WA_INACTIVE, 0}; return true;
          case SDL_WINDOWEVENT_EXPOSED: *ev = {h, WM_PAINT, 0, 0}; return true;
          case SDL_WINDOWEVENT_CLOSE: *ev = {h, WM_CLOSE, 0, 0}; return true;
          default: return false;
        }
      }
      case SDL_QUIT: *ev = {0, WM_CLOSE, 0, 0}; return true;
      default: return false;
    }
  }

  bool open_ = false;
  bool wayland_ = false;
  std::map<HWND, SDL_Window*> windows_;
  std::map<HWND, std::string> classes_;
};

std::unique_ptr<DisplayBackend> Create() { return std::make_unique<SdlDisplay>(); }

}  // namespace

const DisplayDriver kSdlDisplayDriver{"sdl", "display (X11 or Wayland, through SDL2)", &AlwaysAvailable, &Create};

}  // namespace w31::user
