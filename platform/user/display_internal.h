// Internal: the display a window system runs on. A backend makes real
// windows, shows their 8-bit pixels through the system palette, and turns
// the display's input into messages.
#pragma once

#include <memory>
#include <string>

#include "kernel/driver_internal.h"
#include "w31/user.h"

namespace w31::user {

struct DisplayEvent {
  HWND hwnd;  // 0: the active window
  uint16_t message;
  uint16_t wParam;
  int32_t lParam;
};

class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  virtual bool Open(std::string* error) = 0;
  virtual RECT Desktop() = 0;
  // className: the window's class, shown to the desktop as the window's own.
  virtual bool CreateWindow(HWND hwnd, const char* className, const char* title, const RECT& r, std::string* error) = 0;
  virtual void ShowWindow(HWND hwnd, bool show) = 0;
  virtual void DestroyWindow(HWND hwnd) = 0;
  virtual void Present(HWND hwnd, const uint8_t* pixels, int width, int height, const PALETTEENTRY* system) = 0;
  // Blocks until the next input; false when none can ever come.
  virtual bool WaitEvent(DisplayEvent* ev) = 0;
};

// A driver's bootstrap (see kernel/driver_internal.h): one per backend folder.
struct DisplayDriver {
  const char* name;
  const char* description;
  bool (*available)();
  std::unique_ptr<DisplayBackend> (*create)();
};

extern const DisplayDriver kSdlDisplayDriver;
extern const DisplayDriver kSimDisplayDriver;

}  // namespace w31::user
