// The simulated timer: events fire only when a test says so.
#include <algorithm>
#include <vector>

#include "backends/sim/sim_internal.h"
#include "kernel/driver_internal.h"
#include "w31/interrupt.h"
#include "mmsystem/timerdrv_internal.h"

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
  SimEvent(uint16_t delay, void (*fire)(void*), void* context) : delay_(delay), fire_(fire), context_(context) {
    T().armed.push_back(this);
  }
  ~SimEvent() override { std::erase(T().armed, this); }
  void Fire() {
    irq::Disable cli;  // as at interrupt time
    fire_(context_);
  }

  uint16_t delay() const { return delay_; }

 private:
  uint16_t delay_;
  void (*fire_)(void*);
  void* context_;
};

class SimTimer final : public TimerBackend {
 public:
  TIMECAPS Caps() override { return T().caps; }
  std::unique_ptr<TimerEvent> Arm(uint16_t delay, bool, void (*fire)(void*), void* context, std::string*) override {
    return std::make_unique<SimEvent>(delay, fire, context);
  }
};

std::unique_ptr<TimerBackend> Create() { return std::make_unique<SimTimer>(); }

}  // namespace

const TimerDriver kSimTimerDriver{"sim", "simulated timer", &AlwaysAvailable, &Create};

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

std::vector<uint16_t> LiveTimers() {
  std::vector<uint16_t> periods;
  for (const mm::SimEvent* e : mm::T().armed) periods.push_back(e->delay());
  return periods;
}

}  // namespace w31::sim
