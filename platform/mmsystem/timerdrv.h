// Internal: the multimedia timer's drivers. A driver reports what periods it
// can do and arms events; an armed event calls fire(context) once for every
// elapsed period, at interrupt time on the thread that armed it, until it is
// destroyed. After its destructor returns it never fires again.
#pragma once

#include <memory>

#include "mmsystem/mmsystem.h"

namespace w31::mm {

class TimerEvent {
 public:
  virtual ~TimerEvent() = default;
};

struct TimerDriver {
  const char* name;
  TIMECAPS (*caps)();
  // Null when the event cannot be armed.
  std::unique_ptr<TimerEvent> (*arm)(uint16_t delayMs, bool periodic, void (*fire)(void*), void* context);
};

extern const TimerDriver kPosixTimerDriver;
extern const TimerDriver kSimTimerDriver;

}  // namespace w31::mm
