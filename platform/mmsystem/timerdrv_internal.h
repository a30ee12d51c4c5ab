// Internal: the multimedia timer's drivers. A device reports what periods it
// can do and arms events; an armed event calls fire(context) once a period,
// at interrupt time on the thread that armed it, until it is destroyed: never
// twice at once, every period delivered but for those a slow callback
// drops, as the real timer's interrupt line does (w31/interrupt.h).
// After its destructor returns it never fires again.
#pragma once

#include <memory>
#include <string>

#include "w31/mmsystem.h"

namespace w31::mm {

class TimerEvent {
 public:
  virtual ~TimerEvent() = default;
};

class TimerBackend {
 public:
  virtual ~TimerBackend() = default;
  virtual TIMECAPS Caps() = 0;
  // Null when the event cannot be armed, with why in words.
  virtual std::unique_ptr<TimerEvent> Arm(uint16_t delayMs, bool periodic, void (*fire)(void*), void* context,
                                          std::string* why) = 0;
};

// A driver's bootstrap (see kernel/driver_internal.h): one per backend folder.
struct TimerDriver {
  const char* name;
  const char* description;
  bool (*available)();
  std::unique_ptr<TimerBackend> (*create)();
};

extern const TimerDriver kPosixTimerDriver;
extern const TimerDriver kSimTimerDriver;

}  // namespace w31::mm
