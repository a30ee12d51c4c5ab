// The multimedia timer: periods, and periodic and one-shot events armed by
// the chosen driver (the real POSIX timer, or the tests' simulated one).
#include <map>
#include <memory>
#include <mutex>

#include "kernel/driver_internal.h"
#include "kernel/hooks_internal.h"
#include "w31/interrupt.h"
#include "kernel/text_internal.h"
#include "mmsystem/timerdrv_internal.h"

namespace w31::mm {
namespace {

constexpr uint16_t kMaxEvents = 32;

// The real timer first.
const TimerDriver* const kDrivers[] = {&kPosixTimerDriver, &kSimTimerDriver};

struct Event {
  bool live = false;
  uint16_t id = 0;
  LPTIMECALLBACK callback = nullptr;
  uint32_t user = 0;
  std::unique_ptr<TimerEvent> armed;
};

struct State {
  std::mutex lock;
  DriverChoice<TimerDriver> drivers{kDrivers};
  const TimerDriver* made = nullptr;  // the driver backend belongs to
  std::unique_ptr<TimerBackend> backend;
  std::map<uint16_t, uint32_t> periods;
  std::string lastError;  // why the last timeSetEvent gave no timer
  Event events[kMaxEvents];
};

State& S() {
  static State* s = new State;  // outlives the libraries' unload hooks
  return *s;
}

// Task-time lock; interrupts stay off meanwhile, so a callback on this thread
// cannot arrive while we hold it.
struct Locked {
  irq::Disable cli;
  std::lock_guard<std::mutex> guard{S().lock};
};

// The chosen driver's device, made when first needed. Under the lock.
TimerBackend* Device() {
  State& s = S();
  const TimerDriver* d = s.drivers.Current();
  if (s.made != d || !s.backend) {
    s.backend = d->create();
    s.made = d;
  }
  return s.backend.get();
}

void Fire(void* e) {
  auto* ev = static_cast<Event*>(e);
  ev->callback(ev->id, 0, ev->user, 0, 0);
}

}  // namespace

}  // namespace w31::mm

using namespace w31::mm;
namespace trace = w31::trace;
namespace fault = w31::fault;

bool w31_mm_SelectTimerDriver(const char* name) {
  Locked l;
  return S().drivers.Select(name ? name : "");
}

size_t w31_mm_LastTimerError(char* text, size_t size) {
  Locked l;
  return w31::internal::PutText(S().lastError, text, size);
}

MMRESULT timeGetDevCaps(TIMECAPS* caps, uint16_t cbCaps) {
  Locked l;
  trace::Emit("MMSYSTEM", "timeGetDevCaps(%u)", cbCaps);
  if (fault::Take("timeGetDevCaps")) return TIMERR_NOCANDO;
  if (!caps || cbCaps != sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  *caps = Device()->Caps();
  return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(uint16_t uPeriod) {
  Locked l;
  trace::Emit("MMSYSTEM", "timeBeginPeriod(%u)", uPeriod);
  const TIMECAPS caps = Device()->Caps();
  if (uPeriod < caps.wPeriodMin || uPeriod > caps.wPeriodMax || fault::Take("timeBeginPeriod")) return TIMERR_NOCANDO;
  ++S().periods[uPeriod];
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(uint16_t uPeriod) {
  Locked l;
  trace::Emit("MMSYSTEM", "timeEndPeriod(%u)", uPeriod);
  auto it = S().periods.find(uPeriod);
  if (it == S().periods.end()) return TIMERR_NOCANDO;
  if (--it->second == 0) S().periods.erase(it);
  return TIMERR_NOERROR;
}

uint16_t timeSetEvent(uint16_t uDelay, uint16_t uResolution, LPTIMECALLBACK callback, uint32_t dwUser,
                      uint16_t fuEvent) {
  Locked l;
  trace::Emit("MMSYSTEM", "timeSetEvent(%u, %u, 0x%08X, %u)", uDelay, uResolution, dwUser, fuEvent);
  std::string& why = S().lastError;
  why.clear();
  if (fault::Take("timeSetEvent")) {
    why = "cannot make the timer (a fault made for a test)";
    return 0;
  }
  if (!callback || uDelay == 0 || (fuEvent & ~TIME_PERIODIC)) {
    why = !callback ? "no callback" : uDelay == 0 ? "a delay of 0" : "unknown flags";
    return 0;
  }
  for (Event& e : S().events) {
    if (e.live) continue;
    e.id = static_cast<uint16_t>(&e - S().events + 1);
    e.callback = callback;
    e.user = dwUser;
    // Bound to this thread: the callback interrupts it, never runs beside it.
    std::string reason;
    e.armed = Device()->Arm(uDelay, fuEvent & TIME_PERIODIC, &Fire, &e, &reason);
    if (!e.armed) {
      why = "cannot make the timer: " + reason;
      return 0;
    }
    e.live = true;
    return e.id;
  }
  why = "cannot make the timer: all 32 events are in use";
  return 0;
}

MMRESULT timeKillEvent(uint16_t id) {
  Locked l;
  trace::Emit("MMSYSTEM", "timeKillEvent(%u)", id);
  if (id == 0 || id > kMaxEvents || !S().events[id - 1].live) return TIMERR_NOCANDO;
  Event& e = S().events[id - 1];
  e.armed.reset();  // after this no call comes, even from a pending signal
  e.live = false;
  return TIMERR_NOERROR;
}
