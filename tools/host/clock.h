// Sleeping on a thread that takes interrupts. While the profiler's timer or
// a wave device is open, this thread takes real-time signals, and each one
// ends a plain sleep early: the sleep is taken again for what remains, up to
// an absolute time on the monotonic clock (the clock of steady_clock).
#pragma once

#include <time.h>

#include <cerrno>
#include <chrono>

namespace host {

using Clock = std::chrono::steady_clock;

inline void SleepUntil(Clock::time_point until) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

inline void SleepFor(Clock::duration d) { SleepUntil(Clock::now() + d); }

}  // namespace host
