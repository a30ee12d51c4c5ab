// MessageBox, shown by the chosen driver: the real one (an SDL message box
// where a display is, else one line on standard error) or the tests' one,
// which journals it.
#include <atomic>

#include "user/msgboxdrv.h"

namespace w31::user {
namespace {
std::atomic<const MessageBoxDriver*> g_driver{&kSdlMessageBoxDriver};
}  // namespace

bool SelectMessageBoxDriver(const std::string& name) {
  for (const MessageBoxDriver* d : {&kSdlMessageBoxDriver, &kSimMessageBoxDriver}) {
    if (name == d->name) {
      g_driver = d;
      return true;
    }
  }
  return false;
}

}  // namespace w31::user

int16_t MessageBox(HWND owner, const char* text, const char* caption, uint16_t style) {
  return w31::user::g_driver.load()->show(owner, text ? text : "", caption ? caption : "Error", style);
}
