// The tests' message box: journaled, closed at once.
#include "backends/sim/sim.h"
#include "user/msgboxdrv.h"

namespace w31::user {
namespace {

int16_t Show(HWND owner, const char* text, const char* caption, uint16_t style) {
  sim::Record(sim::Format("MessageBox(0x%04X, \"%s\", \"%s\", 0x%04X)", owner, text, caption, style));
  return IDOK;
}

}  // namespace

const MessageBoxDriver kSimMessageBoxDriver{"sim", &Show};

}  // namespace w31::user
