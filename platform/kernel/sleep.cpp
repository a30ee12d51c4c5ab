// A sleep that interrupts cannot cut short: to an absolute deadline on the
// monotonic clock, slept for again after every signal.
#include <cerrno>
#include <ctime>

#include "w31/interrupt.h"

void w31_SleepUntil(int64_t deadline_ns) noexcept {
  if (deadline_ns <= 0) return;
  const timespec at{static_cast<time_t>(deadline_ns / 1'000'000'000), static_cast<long>(deadline_ns % 1'000'000'000)};
  // clock_nanosleep returns the error number itself; EINTR means a signal
  // came first, and the deadline still stands.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {}
}

void w31_Sleep(uint32_t milliseconds) noexcept {
  w31::SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
}
