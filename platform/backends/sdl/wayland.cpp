/*
 * Opens a short-lived connection to the Wayland compositor, collects the globals it announces
 * during one round trip, and reports whether a wl_seat was among them.
 */
#include "backends/sdl/wayland.h"

#include <wayland-client.h>

#include <cstring>

namespace w31::sdl {

bool WaylandSeat(std::string* why) {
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
  // Globals arrive as events, which this round trip dispatches to kListener; until then seat stays
  // false. A negative result is a connection error.
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!answered)
    *why = "cannot be opened";
  else if (!seat)
    *why = "has no seat (no keyboard or pointer)";
  return answered && seat;
}

}  // namespace w31::sdl
