// A sleep that interrupts cannot cut short: to an absolute deadline on the
// monotonic clock, slept for again after every signal.
#include <cerrno>
#include <ctime>

#include "kernel/interrupt.h"

namespace w31 {

void Sleep(uint32_t milliseconds) noexcept {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_nsec -= 1'000'000'000L;
    ++deadline.tv_sec;
  }
  // clock_nanosleep returns the error number itself; EINTR means a signal
  // came first, and the deadline still stands.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace w31
