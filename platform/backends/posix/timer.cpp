// The real timer: a POSIX timer on CLOCK_MONOTONIC whose real-time signal
// goes straight to the arming thread, through an interrupt line. A late
// signal brings every period it missed; only a callback slower than its
// period has ticks dropped (w31/interrupt.h, Timer ticks).
#include "kernel/driver_internal.h"
#include "w31/interrupt.h"
#include "mmsystem/timerdrv_internal.h"

namespace w31::mm {
namespace {

class PosixEvent final : public TimerEvent {
 public:
  PosixEvent(uint16_t delayMs, bool periodic, void (*fire)(void*), void* context)
      : line_(fire, context), timer_(line_, uint64_t{delayMs} * 1'000'000, periodic) {}
  // Members go in reverse: the timer stops expiring, then the line closes,
  // so a signal still pending finds nothing to call.
  bool armed() const { return line_ && timer_; }
  std::string why() const {
    if (!line_) return "no free interrupt line (all 64 are in use)";
    return irq::FailureText(timer_.error());
  }

 private:
  irq::Line line_;
  irq::Timer timer_;
};

class PosixTimer final : public TimerBackend {
 public:
  TIMECAPS Caps() override { return TIMECAPS{1, 65535}; }
  std::unique_ptr<TimerEvent> Arm(uint16_t delayMs, bool periodic, void (*fire)(void*), void* context,
                                  std::string* why) override {
    auto e = std::make_unique<PosixEvent>(delayMs, periodic, fire, context);
    if (!e->armed()) {
      *why = e->why();
      return nullptr;
    }
    return e;
  }
};

std::unique_ptr<TimerBackend> Create() { return std::make_unique<PosixTimer>(); }

}  // namespace

const TimerDriver kPosixTimerDriver{"posix", "POSIX timer", &AlwaysAvailable, &Create};

}  // namespace w31::mm
