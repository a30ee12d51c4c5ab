// Internal: the message box's drivers.
#pragma once

#include "user/user.h"

namespace w31::user {

struct MessageBoxDriver {
  const char* name;
  // Shows the box and returns once it is closed (IDOK for MB_OK).
  int16_t (*show)(HWND owner, const char* text, const char* caption, uint16_t style);
};

extern const MessageBoxDriver kSdlMessageBoxDriver;
extern const MessageBoxDriver kSimMessageBoxDriver;

}  // namespace w31::user
