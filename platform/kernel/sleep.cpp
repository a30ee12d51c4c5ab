// A sleep that interrupts cannot cut short: to an absolute deadline on the
// monotonic clock, slept for again after every signal.
#include <cerrno>
#include <ctime>

#include "kernel/interrupt.h"

namespace w31 {

void SleepUntil(std::chrono::steady_clock::time_point deadline) noexcept {
  static_assert(std::chrono::steady_clock::is_steady);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  if (ns <= 0) return;
  const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // clock_nanosleep returns the error number itself; EINTR means a signal
  // came first, and the deadline still stands.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void Sleep(uint32_t milliseconds) noexcept {
  SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
}

}  // namespace w31
