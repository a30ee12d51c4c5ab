// The real message box: SDL's, where a display is; with none, one line
// "caption: text" on standard error, and the default button's answer at once.
//
// The style is shown as asked: its buttons (MB_OK to MB_RETRYCANCEL, the
// default one chosen by MB_DEFBUTTON1 to 3) and its icon, mapped to the
// nearest of SDL's three kinds: MB_ICONSTOP an error box, MB_ICONEXCLAMATION
// a warning box, MB_ICONINFORMATION, MB_ICONQUESTION and no icon at all (a
// plain MB_OK) an information box. Return presses the default button; Escape
// the Cancel button, or the only one, or No where there is no Cancel; a box
// closed without a button answers as Escape would.
#include <SDL.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "user/msgboxdrv_internal.h"

namespace w31::user {
namespace {

// Style bits and answers of the old platform.
constexpr uint16_t kButtonMask = 0x000F, kIconMask = 0x00F0, kDefaultMask = 0x0F00;
constexpr uint16_t kIconStop = 0x0010, kIconExclamation = 0x0030;
constexpr int16_t kOk = 1, kCancel = 2, kAbort = 3, kRetry = 4, kIgnore = 5, kYes = 6, kNo = 7;

struct Button {
  int16_t id;
  const char* label;
};

std::vector<Button> Buttons(uint16_t style) {
  switch (style & kButtonMask) {
    case 1: return {{kOk, "OK"}, {kCancel, "Cancel"}};
    case 2: return {{kAbort, "Abort"}, {kRetry, "Retry"}, {kIgnore, "Ignore"}};
    case 3: return {{kYes, "Yes"}, {kNo, "No"}, {kCancel, "Cancel"}};
    case 4: return {{kYes, "Yes"}, {kNo, "No"}};
    case 5: return {{kRetry, "Retry"}, {kCancel, "Cancel"}};
    default: return {{kOk, "OK"}};
  }
}

uint32_t Kind(uint16_t style) {
  switch (style & kIconMask) {
    case kIconStop: return SDL_MESSAGEBOX_ERROR;
    case kIconExclamation: return SDL_MESSAGEBOX_WARNING;
    default: return SDL_MESSAGEBOX_INFORMATION;
  }
}

// The button Return presses, and the one Escape presses.
size_t DefaultButton(uint16_t style, size_t count) {
  const size_t asked = (style & kDefaultMask) >> 8;
  return asked < count ? asked : 0;
}
int16_t EscapeAnswer(const std::vector<Button>& buttons) {
  for (const Button& b : buttons)
    if (b.id == kCancel) return kCancel;
  if (buttons.size() == 1) return buttons[0].id;
  for (const Button& b : buttons)
    if (b.id == kNo) return kNo;
  return buttons.back().id;
}

bool HaveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

int16_t Show(HWND, const char* text, const char* caption, uint16_t style) {
  const std::vector<Button> buttons = Buttons(style);
  const size_t byDefault = DefaultButton(style, buttons.size());
  const int16_t escape = EscapeAnswer(buttons);
  if (HaveDisplay()) {
    std::vector<SDL_MessageBoxButtonData> data;
    for (size_t i = 0; i < buttons.size(); ++i) {
      uint32_t flags = 0;
      if (i == byDefault) flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
      if (buttons[i].id == escape) flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
      data.push_back({flags, buttons[i].id, buttons[i].label});
    }
    const SDL_MessageBoxData box{Kind(style) | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT,
                                 nullptr,
                                 caption,
                                 text,
                                 static_cast<int>(data.size()),
                                 data.data(),
                                 nullptr};
    int pressed = -1;
    if (SDL_ShowMessageBox(&box, &pressed) == 0) return pressed < 0 ? escape : static_cast<int16_t>(pressed);
  }
  const std::string line = std::string(caption) + ": " + text + "\n";
  (void)!::write(2, line.data(), line.size());
  return buttons[byDefault].id;
}

}  // namespace

const MessageBoxDriver kSdlMessageBoxDriver{"sdl", "SDL2 message box", &AlwaysAvailable, &ShowingWith<&Show>};

}  // namespace w31::user
