// Interrupt time. The old timer and wave drivers called their callbacks at
// interrupt time: the task stopped between two instructions, the callback ran
// to its end, then the task went on. The callback never ran beside the task.
//
// Here an interrupt line is a callback bound to one host thread. Raising the
// line sends a real-time signal to that thread; the signal handler runs the
// callback there, between two instructions of whatever the thread was doing.
// Periodic sources are POSIX timers that send the same signal straight to the
// thread (SIGEV_THREAD_ID).
//
// Interrupts off (Disable) is a per-thread count in memory, as cheap as cli:
// no system call. A signal that arrives meanwhile is noted as held, and its
// callback runs when the outermost Disable ends, once for every raise, as sti
// delivered a held interrupt. A callback runs with interrupts off, so
// callbacks never nest: a raise during one runs after it returns.
//
// Timer ticks. A periodic timer's line counts its periods by the clock:
// period k falls at the first expiry + k periods, and when the line's
// callback can run (its signal has arrived and interrupts are on) it runs
// once for every period that has fallen and not yet run, back to back, and
// for those that fall while they run. A thread that was not running (a busy
// processor, a long system call, interrupts held off) gets all the periods
// it missed as soon as it runs again: one late signal stands for them all.
// So a profiler's Duration times its period is the run's wall time, and the
// region current when the thread resumes is charged for the time it was
// stopped.
//
// Ticks are dropped (never delivered, counted by Line::Dropped) only where
// the callback itself is slow: one catch-up runs for at most one period of
// the thread's own processor time (the wall clock stands in for it until it
// passes a period, so a catch-up that merely lost the processor is not cut).
// What is still owed then, and what fell while it ran, is dropped, and the
// thread runs on until the next period falls. A callback that takes
// nanoseconds makes up tens of seconds of missed periods in one catch-up; a
// callback slower than its period runs once (twice, the first time) and the
// ticks that land while it runs are dropped, so it starts again at the first tick after it returns
// and the thread runs until then (a callback of 1.5 periods runs every
// second period and leaves the thread a quarter of its time). A thread
// stopped for longer than a fast callback can make up in one period (SIGSTOP
// or a debugger for minutes) has the rest dropped too.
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
#include <string>

#pragma GCC visibility push(default)

namespace w31::irq {

using Handler = void (*)(void* context);

class Line {
 public:
  // Bound to the calling thread. A null fn is refused, as is a 65th line
  // alive at once: the line is then false and never raises. Interrupt time:
  // no.
  Line(Handler fn, void* context);
  // Interrupt time: no, except from inside the line's own callback.
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Sends the interrupt to the bound thread. Callable from any thread and from
  // a signal handler. Returns false, with errno set, when the signal could
  // not be queued: EAGAIN when the user's queued-signal allowance
  // (RLIMIT_SIGPENDING, ulimit -i) is spent; the raise is then lost.
  // Interrupt time: yes.
  bool Raise() const noexcept;
  // Queues a signal that runs nothing to the bound thread, to learn whether
  // one can be queued now: false, with errno, as Raise. A device takes it
  // before it starts, so that no room for its interrupts is said at once.
  // Interrupt time: yes.
  bool Probe() const noexcept;
  // Runs the callback now, on the calling thread, as the handler would (with
  // interrupts off meanwhile). The simulated devices use it. No system call.
  // Interrupt time: yes.
  void Deliver() const noexcept;
  // Periods of this line's timer that its callback was not run for (see
  // Timer ticks above: only a slow callback drops any). Interrupt time: yes.
  uint64_t Dropped() const noexcept;

  pid_t thread() const { return tid_; }
  uint32_t token() const { return token_; }
  explicit operator bool() const { return token_ != 0; }
  // True while the callback runs on the bound thread.
  bool Busy() const noexcept;

 private:
  __attribute__((visibility("hidden"))) bool Queue(uint32_t value) const noexcept;  // the layer's own
  uint32_t token_ = 0;
  pid_t tid_ = 0;
  pid_t pid_ = 0;  // the process and user, taken once: Raise makes one system call
  uid_t uid_ = 0;
};

// A POSIX timer on CLOCK_MONOTONIC that raises a line every period_ns
// (periodic) or once after period_ns; one periodic timer to a line (it
// tells the line where its ticks fall). False when it could not be made;
// error() then holds the errno (EAGAIN: the queued-signal allowance,
// ulimit -i, leaves no room for the timer's signal). Interrupt time: neither
// making nor destroying one.
class Timer {
 public:
  Timer(const Line& line, uint64_t period_ns, bool periodic);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  explicit operator bool() const { return armed_; }
  int error() const { return error_; }

 private:
  __attribute__((visibility("hidden"))) void Unplace() noexcept;  // the layer's own
  timer_t timer_{};
  void* slot_ = nullptr;  // the line's, when periodic
  uint32_t token_ = 0;
  bool armed_ = false;
  int error_ = 0;
};

// Holds the calling thread's interrupts off for its lifetime (cli ... sti):
// no callback of a line bound to this thread runs meanwhile; the raises held
// run, each once, when the outermost Disable ends. Nests; async-signal-safe;
// no system call. Inside a callback they are off already. Interrupt time:
// yes.
class Disable {
 public:
  Disable() noexcept;
  ~Disable() noexcept;
  Disable(const Disable&) = delete;
  Disable& operator=(const Disable&) = delete;
};

// Why a Raise, Probe or Timer failed, for a message: for EAGAIN "no room to
// queue a signal (the queued-signal limit, ulimit -i, is spent)", else the
// system's words for the errno. Interrupt time: no.
std::string FailureText(int error);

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
