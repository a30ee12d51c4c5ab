// Internal: the message box's drivers.
#pragma once

#include <memory>

#include "kernel/driver_internal.h"
#include "w31/user.h"

namespace w31::user {

class MessageBoxBackend {
 public:
  virtual ~MessageBoxBackend() = default;
  // Shows the box and returns once it is closed (IDOK for MB_OK).
  virtual int16_t Show(HWND owner, const char* text, const char* caption, uint16_t style) = 0;
};

// A driver's bootstrap (see kernel/driver_internal.h): one per backend folder.
struct MessageBoxDriver {
  const char* name;
  const char* description;
  bool (*available)();
  std::unique_ptr<MessageBoxBackend> (*create)();
};

// A backend that is one function: create for a driver whose box needs no
// state of its own.
template <int16_t (*ShowFn)(HWND, const char*, const char*, uint16_t)>
std::unique_ptr<MessageBoxBackend> ShowingWith() {
  struct Box final : MessageBoxBackend {
    int16_t Show(HWND owner, const char* text, const char* caption, uint16_t style) override {
      return ShowFn(owner, text, caption, style);
    }
  };
  return std::make_unique<Box>();
}

extern const MessageBoxDriver kSdlMessageBoxDriver;
extern const MessageBoxDriver kSimMessageBoxDriver;

}  // namespace w31::user
