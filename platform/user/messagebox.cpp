// MessageBox, shown by the chosen driver: the real one (an SDL message box
// where a display is, else one line on standard error) or the tests' one,
// which journals it.
#include <mutex>

#include "kernel/hooks_internal.h"
#include "user/msgboxdrv_internal.h"

namespace w31::user {
namespace {

// The real one first.
const MessageBoxDriver* const kDrivers[] = {&kSdlMessageBoxDriver, &kSimMessageBoxDriver};

struct State {
  std::mutex lock;
  DriverChoice<MessageBoxDriver> drivers{kDrivers};
  const MessageBoxDriver* made = nullptr;
  std::unique_ptr<MessageBoxBackend> box;
};
State& S() {
  static State* s = new State;  // outlives the libraries' unload hooks
  return *s;
}

}  // namespace

}  // namespace w31::user

using namespace w31::user;

bool w31_user_SelectMessageBoxDriver(const char* name) {
  std::lock_guard lock(S().lock);
  return S().drivers.Select(name ? name : "");
}

int16_t MessageBox(HWND owner, const char* text, const char* caption, uint16_t style) {
  text = text ? text : "";
  caption = caption ? caption : "Error";
  w31::trace::Emit("USER", "MessageBox(0x%04X, \"%s\", \"%s\", 0x%04X)", owner, text, caption, style);
  if (w31::fault::Take("MessageBox")) return 0;  // no memory for the box
  MessageBoxBackend* box = nullptr;
  {
    std::lock_guard lock(S().lock);
    const MessageBoxDriver* d = S().drivers.Current();
    if (S().made != d || !S().box) {
      S().box = d->create();
      S().made = d;
    }
    box = S().box.get();
  }
  // Shown outside the lock: a box waits for its user.
  return box ? box->Show(owner, text, caption, style) : IDOK;
}
