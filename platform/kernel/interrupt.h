// Interrupt time. The old timer and wave drivers called their callbacks at
// interrupt time: the task stopped between two instructions, the callback ran
// to its end, then the task went on. The callback never ran beside the task.
//
// Here an interrupt line is a callback bound to one host thread. Raising the
// line sends a real-time signal to that thread; the signal handler runs the
// callback there, between two instructions of whatever the thread was doing.
// The handler is installed with SA_RESTART and blocks its own signal while it
// runs, so interrupts never nest. Periodic sources are POSIX timers that send
// the same signal straight to the thread (SIGEV_THREAD_ID); a late signal
// carries its overrun count, and the callback runs once for every period.
//
//     w31::irq::Line line(&OnTick, &state);           // bound to this thread
//     w31::irq::Timer timer(line, 1'000'000, true);   // every millisecond
//     ...
//     { w31::irq::Disable cli; /* change queues the callback reads */ }
//
// Destroying a line is its teardown: once the destructor returns the callback
// never runs again, even with a signal still pending.
//
// What interrupts do to a host's own waiting. While a profiler run, a
// multimedia timer event or a wave device opened with a callback is live, the
// thread that started it takes real-time signals, up to one per period (a
// thousand a second at 1 ms). The handler is installed with SA_RESTART, so
// the kernel restarts read, write, open, wait and the like on pipes,
// terminals and sockets without a timeout. But some calls are never
// restarted: sleep, usleep and nanosleep return early (-1 and EINTR, or the
// time left), and so do poll, select, epoll_wait, pause, sigsuspend,
// sigtimedwait and reads or writes on a socket with a timeout. Sleep with
// w31::Sleep or w31::SleepUntil below (std::this_thread::sleep_for also loops on the time
// left), loop on EINTR around the others, or wait on another thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdint>

#pragma GCC visibility push(default)

namespace w31::irq {

using Handler = void (*)(void* context);

class Line {
 public:
  // Bound to the calling thread. Interrupt time: no.
  Line(Handler fn, void* context);
  // Interrupt time: no, except from inside the line's own callback.
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Sends the interrupt to the bound thread. Callable from any thread and from
  // a signal handler. Returns false when the signal could not be queued.
  // Interrupt time: yes.
  bool Raise() const noexcept;
  // Runs the callback now, on the calling thread, as the handler would (with
  // the line's signal held off meanwhile). The simulated devices use it.
  // Interrupt time: yes.
  void Deliver() const noexcept;

  pid_t thread() const { return tid_; }
  uint32_t token() const { return token_; }
  explicit operator bool() const { return token_ != 0; }
  // True while the callback runs on the bound thread.
  bool Busy() const noexcept;

 private:
  uint32_t token_ = 0;
  pid_t tid_ = 0;
  pid_t pid_ = 0;  // the process and user, taken once: Raise makes one system call
  uid_t uid_ = 0;
};

// A POSIX timer on CLOCK_MONOTONIC that raises a line every period_ns
// (periodic) or once after period_ns. Interrupt time: neither making nor
// destroying one.
class Timer {
 public:
  Timer(const Line& line, uint64_t period_ns, bool periodic);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  explicit operator bool() const { return armed_; }

 private:
  timer_t timer_{};
  bool armed_ = false;
};

// Holds the calling thread's interrupts off for its lifetime (cli ... sti).
// Nests; async-signal-safe. Inside a callback they are off already, and it
// costs nothing. Interrupt time: yes.
class Disable {
 public:
  Disable() noexcept;
  ~Disable() noexcept;
  Disable(const Disable&) = delete;
  Disable& operator=(const Disable&) = delete;

 private:
  sigset_t old_;
  bool masked_ = false;
};

// True while an interrupt callback runs on the calling thread. Interrupt
// time: yes.
bool InInterrupt() noexcept;
// The real-time signal the layer uses. Interrupt time: yes.
int SignalNumber() noexcept;

}  // namespace w31::irq

namespace w31 {

// Sleeps the calling thread for milliseconds of the monotonic clock, however
// many interrupts arrive meanwhile: it sleeps again for what is left each
// time one cuts the sleep short. Interrupt time: no.
void Sleep(uint32_t milliseconds) noexcept;

// Sleeps the calling thread until deadline (at once when it has passed), in
// the same way: a frame loop that sleeps to its next frame's time keeps its
// rate whatever interrupts cut into the sleep. steady_clock is the monotonic
// clock. Interrupt time: no.
void SleepUntil(std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace w31

#pragma GCC visibility pop
