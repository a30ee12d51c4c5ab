// Which window systems SDL may be started on, asked before SDL is: the
// environment names them, and a Wayland compositor is asked for a seat.
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "w31/user.h"

namespace w31::user {
namespace {

const char* Variable(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Named in SDL_VIDEODRIVER's comma-separated list, or there is no list.
bool Allowed(std::string_view driver) {
  const char* asked = Variable("SDL_VIDEODRIVER");
  if (!asked) return true;
  for (std::string_view list(asked);;) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == driver) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Whether the compositor at WAYLAND_DISPLAY answers and offers a wl_seat
// (the input devices' group); when not, why.
bool WaylandSeat(const char** why) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    *why = "cannot be opened";
    return false;
  }
  bool seat = false;
  static const wl_registry_listener kListener = {
      [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
        if (std::strcmp(interface, wl_seat_interface.name) == 0) *static_cast<bool*>(data) = true;
      },
      [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &seat);
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!answered)
    *why = "cannot be opened";
  else if (!seat)
    *why = "has no seat (no keyboard or pointer)";
  return answered && seat;
}

}  // namespace

}  // namespace w31::user

size_t w31_user_WindowSystems(w31_user_WindowSystem* systems, size_t max) {
  using namespace w31::user;
  w31_user_WindowSystem found[2];
  size_t n = 0;
  if (Allowed("x11")) {
    const char* display = Variable("DISPLAY");
    found[n++] = {"x11", "DISPLAY", display ? display : "", display ? "" : "is not set", true};
  }
  if (Allowed("wayland")) {
    const char* display = Variable("WAYLAND_DISPLAY");
    w31_user_WindowSystem w{"wayland", "WAYLAND_DISPLAY", display ? display : "", display ? "" : "is not set", false};
    if (display && !Variable("WAYLAND_SOCKET")) WaylandSeat(&w.why);
    found[n++] = w;
  }
  for (size_t i = 0; i < n && i < max; ++i) systems[i] = found[i];
  return n;
}
