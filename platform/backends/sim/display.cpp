// The simulated display: a desktop of a set size, scripted input, and a count
// of what was shown.
#include <deque>

#include "backends/sim/sim_internal.h"
#include "user/display_internal.h"

namespace w31::user {
namespace {

// Tests and the backend meet in one shared state: the sim functions set the desktop and queue
// input, the backend hands these out and stores what Present receives, and tests read back the
// count and last frame. No lock guards it, so callers must not use it from two threads at once.
struct SimState {
  RECT desktop{0, 0, 1024, 768};
  std::deque<DisplayEvent> input;
  int presents = 0;
  sim::Frame last;
};
SimState& T() {
  static SimState* s = new SimState;
  return *s;
}

class SimDisplay final : public DisplayBackend {
 public:
  bool Open(std::string*) override { return true; }
  RECT Desktop() override { return T().desktop; }
  bool CreateWindow(HWND, const char*, const char*, const RECT&, std::string*) override { return true; }
  void ShowWindow(HWND, bool) override {}
  void DestroyWindow(HWND) override {}
  void Present(HWND, const uint8_t* pixels, int width, int height, const PALETTEENTRY* system) override {
    ++T().presents;
    sim::Frame& f = T().last;
    f.width = width;
    f.height = height;
    // Rows are taken as packed, without padding: 640 x 480 reads 307200 bytes. The copy outlives
    // the caller's buffer.
    f.pixels.assign(pixels, pixels + size_t(width) * height);
    f.rgb.clear();
    for (int i = 0; i < 256; ++i) f.rgb.insert(f.rgb.end(), {system[i].peRed, system[i].peGreen, system[i].peBlue});
  }
  bool WaitEvent(DisplayEvent* ev) override {
    // An empty queue returns false at once instead of blocking, with *ev untouched.
    if (T().input.empty()) return false;
    *ev = T().input.front();
    T().input.pop_front();
    return true;
  }
};

std::unique_ptr<DisplayBackend> Create() { return std::make_unique<SimDisplay>(); }

}  // namespace

const DisplayDriver kSimDisplayDriver{"sim", "simulated display", &AlwaysAvailable, &Create};

}  // namespace w31::user

namespace w31::sim {
void SetDesktop(int16_t width, int16_t height) {
  user::T().desktop = RECT{0, 0, width, height};
  // Only the frame is forgotten: the count of presents and the queued input carry over.
  user::T().last = Frame{};
}
void PushInput(uint16_t message, uint16_t wParam, int32_t lParam) {
  user::T().input.push_back(user::DisplayEvent{0, message, wParam, lParam});
}
int Presents() { return user::T().presents; }
Frame LastFrame() { return user::T().last; }
}  // namespace w31::sim
