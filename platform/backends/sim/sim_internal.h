// The simulated backend: a journal of the platform calls, in order, and
// fault injection. It works through the layer's trace sink and fault hook
// (kernel/hooks_internal.h), on which Reset registers it; until then the
// layer traces nothing. Tests reach it through the layer's internal build,
// and assert against the journal:
//
//     w31::sim::Reset();
//     w31::sim::FailNext("timeSetEvent");
//     ... code under test ...
//     EXPECT_EQ(w31::sim::Journal(), (std::vector<std::string>{"timeGetDevCaps(4)", ...}));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The other calls the tests reach through the layer's internal build.
#include "gdi/gdi_internal.h"
#include "kernel/selector_internal.h"
#include "user/user_internal.h"

#pragma GCC visibility push(default)

namespace w31::sim {

// Registers the journal and the fault injection on the layer's hooks (once
// is enough), and clears the journal, every pending failure and the list of
// failure points.
void Reset();
// Takes them off the hooks again: the layer traces nothing.
void Detach();

// Appends one entry, "name(arg, arg)". Task time only.
void Record(std::string entry);
// Every entry so far (those made at interrupt time included, in order).
std::vector<std::string> Journal();
// Entries whose name (text before '(') is name.
std::vector<std::string> Calls(std::string_view name);
void ClearJournal();

// The next call of function (after the first `after` of them) fails in the
// way it documents; one-shot. False when too many failures are pending (16)
// or the name is too long.
bool FailNext(std::string_view function, uint32_t after = 0);
// The names of the calls that asked whether to fail since the last Reset,
// in the order they first asked: every point where a fault can be injected
// on the paths run so far.
std::vector<std::string> FailurePoints();
// Failures asked for and not yet made.
uint32_t PendingFailures();
// How often function asked since the last Reset.
uint32_t TimesAsked(std::string_view function);

// printf-like helper for journal entries.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace w31::sim

// ---------------------------------------------------------------- wave device
// Driver "sim" (w31::mm::SelectWaveDriver({.driver = "sim"})): a block is played
// only when a test says so.

namespace w31::sim {

// Plays the block at the head of the device's queue: its bytes are appended
// to the played log, and the owner's callback then runs with WOM_DONE, on the
// calling thread, as at interrupt time. False when no block is queued.
bool PlayNextBlock(uint16_t hwo);
// Every byte played so far, in order.
std::vector<uint8_t> PlayedBytes(uint16_t hwo);
// Makes the device unavailable (waveOutGetNumDevs 0) or available again.
void SetWaveDeviceAvailable(bool available);

}  // namespace w31::sim

// ---------------------------------------------------------------- timer
// Driver "sim" (w31::mm::SelectTimerDriver("sim")): events fire only when a
// test says so; timeGetDevCaps reports what the test set.

namespace w31::sim {

// Fires every live event count times, in id order, on the calling thread as
// at interrupt time.
void FireTimers(uint32_t count = 1);
void SetTimerCaps(uint16_t periodMin, uint16_t periodMax);
// The periods (ms) of the events armed and not yet killed, in arming order.
std::vector<uint16_t> LiveTimers();

}  // namespace w31::sim

// ---------------------------------------------------------------- display
// Driver "sim" (w31::user::SelectDisplayDriver("sim")): a desktop of a set size,
// input a test scripts, and the frames shown (the USER, GDI, WinG and mmio
// calls are in the journal, as every traced call is).
// What the display reports (palette use, NUMCOLORS, the system palette) is
// set through w31::gdi::SetDisplaySettings and SetSystemPalette.

namespace w31::sim {

void SetDesktop(int16_t width, int16_t height);
// Input for the active window, taken in order by GetMessage. When none is
// left, GetMessage journals "GetMessage(no more input)" and returns 0.
void PushInput(uint16_t message, uint16_t wParam = 0, int32_t lParam = 0);
// How often windows were shown on the simulated screen, and the last frame
// shown: its 8-bit pixels (top row first) and the system palette then.
int Presents();
struct Frame {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> rgb;  // 256 x (red, green, blue)
};
Frame LastFrame();

}  // namespace w31::sim

#pragma GCC visibility pop
