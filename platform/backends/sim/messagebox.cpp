// The tests' message box: closed at once (the call is in the journal).
#include "user/msgboxdrv_internal.h"

namespace w31::user {
namespace {

int16_t Show(HWND, const char*, const char*, uint16_t) { return IDOK; }

}  // namespace

const MessageBoxDriver kSimMessageBoxDriver{"sim", "simulated message box", &AlwaysAvailable, &ShowingWith<&Show>};

}  // namespace w31::user
