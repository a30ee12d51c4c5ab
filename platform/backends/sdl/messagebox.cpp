// The real message box: SDL's, where a display is; with none, one line
// "caption: text" on standard error, and IDOK at once.
#include <SDL.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "user/msgboxdrv_internal.h"

namespace w31::user {
namespace {

bool HaveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

int16_t Show(HWND, const char* text, const char* caption, uint16_t) {
  if (HaveDisplay() && SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption, text, nullptr) == 0)
    return IDOK;  // shown, and closed by the user
  const std::string line = std::string(caption) + ": " + text + "\n";
  (void)!::write(2, line.data(), line.size());
  return IDOK;
}

}  // namespace

const MessageBoxDriver kSdlMessageBoxDriver{"sdl", "SDL2 message box", &AlwaysAvailable, &ShowingWith<&Show>};

}  // namespace w31::user
