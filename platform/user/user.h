// USER: the message box (windows, messages and painting come with the boss
// program).
#pragma once

#include <cstdint>
#include <string>

#include "kernel/kernel.h"

inline constexpr uint16_t MB_OK = 0x0000;
inline constexpr uint16_t MB_ICONHAND = 0x0010;
inline constexpr int16_t IDOK = 1;

// Shows text under caption and waits until the user closes it. Where there is
// no display, writes one line "caption: text" to standard error and returns
// IDOK at once.
int16_t MessageBox(HWND owner, const char* text, const char* caption, uint16_t style);

namespace w31::user {
// "sdl" (a real message box where a display is, the default) or "sim".
bool SelectMessageBoxDriver(const std::string& name);
}  // namespace w31::user
