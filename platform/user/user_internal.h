// Internal: USER's calls for the tests (reached through the layer's internal
// build). Interrupt time: none of these.
#pragma once

#include <cstdint>
#include <vector>

#include "w31/user.h"

#pragma GCC visibility push(default)

namespace w31::user {
// Back to the state at start: no classes, windows or messages, the display
// closed (the driver chosen stays).
void ResetWindows();
// A window's pixels (8-bit, top row first).
std::vector<uint8_t> WindowPixels(HWND hwnd, int* width, int* height);
}  // namespace w31::user

#pragma GCC visibility pop
