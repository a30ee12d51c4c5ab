// A question SDL cannot be asked safely about a Wayland compositor, for the
// display backend and for hosts that open their own SDL windows.
#pragma once

#include <string>

namespace w31::sdl {

// Whether the compositor at WAYLAND_DISPLAY can be reached and offers a seat
// (a wl_seat, the input devices' group). SDL 2.26 crashes starting its
// Wayland video on a compositor without one (a headless one), and a window
// there could never be given a key. When not, false and the reason ("cannot
// be opened", "has no seat (no keyboard or pointer)"). Not for a compositor
// handed over as WAYLAND_SOCKET: connecting takes that socket.
bool WaylandSeat(std::string* why);

}  // namespace w31::sdl
