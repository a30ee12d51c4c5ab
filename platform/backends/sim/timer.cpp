// The simulated timer: events fire only when a test says so.
#include <algorithm>
#include <vector>

#include "backends/sim/sim.h"
#include "kernel/interrupt.h"
#include "mmsystem/timerdrv.h"

namespace w31::mm {
namespace {

class SimEvent;

struct SimState {
  TIMECAPS caps{1, 65535};
  std::vector<SimEvent*> armed;  // in the order they were armed
};
SimState& T() {
  static SimState* s = new SimState;
  return *s;
}

class SimEvent final : public TimerEvent {
 public:
  SimEvent(void (*fire)(void*), void* context) : fire_(fire), context_(context) { T().armed.push_back(this); }
  ~SimEvent() override { std::erase(T().armed, this); }
  void Fire() {
    irq::Disable cli;  // as at interrupt time
    fire_(context_);
  }

 private:
  void (*fire_)(void*);
  void* context_;
};

TIMECAPS Caps() { return T().caps; }

std::unique_ptr<TimerEvent> Arm(uint16_t, bool, void (*fire)(void*), void* context) {
  return std::make_unique<SimEvent>(fire, context);
}

}  // namespace

const TimerDriver kSimTimerDriver{"sim", &Caps, &Arm};

}  // namespace w31::mm

namespace w31::sim {

void FireTimers(uint32_t count) {
  for (uint32_t c = 0; c < count; ++c) {
    const std::vector<mm::SimEvent*> now = mm::T().armed;
    for (mm::SimEvent* e : now) {
      // One killed by an earlier callback of this round no longer fires.
      if (std::find(mm::T().armed.begin(), mm::T().armed.end(), e) != mm::T().armed.end()) e->Fire();
    }
  }
}

void SetTimerCaps(uint16_t periodMin, uint16_t periodMax) { mm::T().caps = TIMECAPS{periodMin, periodMax}; }

}  // namespace w31::sim
