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
// and in C, the same calls by their C names:
//
//     w31_irq_Line line;
//     w31_irq_LineOpen(&line, OnTick, &state);
//     w31_irq_Timer timer;
//     w31_irq_TimerStart(&timer, &line, 1000000, true);
//     ...
//     w31_irq_Disable(); /* change queues the callback reads */ w31_irq_Restore();
//     ...
//     w31_irq_TimerStop(&timer);
//     w31_irq_LineClose(&line);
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

#include "w31/kernel.h"

#ifdef __cplusplus
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#endif

#pragma GCC visibility push(default)

typedef void (*w31_irq_Handler)(void* context);

// An interrupt line: its callback's token (0: the line is not open), the
// bound thread, and the process and user, taken once (a raise makes one
// system call). The caller keeps it; only the calls below touch it.
typedef struct w31_irq_Line {
  uint32_t token;
  int32_t tid;
  int32_t pid;
  uint32_t uid;
} w31_irq_Line;
W31_STATIC_ASSERT(sizeof(w31_irq_Line) == 16, "a line is four 32-bit words");

// A POSIX timer on a line (see w31_irq_TimerStart). The caller keeps it;
// only the calls below touch it.
typedef struct w31_irq_Timer {
  void* timer;  // the system's timer
  void* slot;   // the line's, when periodic
  uint32_t token;
  int32_t error;  // why it could not be made (an errno), or 0
  bool armed;
} w31_irq_Timer;

W31_BEGIN_C

// Opens a line bound to the calling thread, fn(context) its callback.
// Returns true, or false for a null fn or a 65th line open at once: the line
// is then not open (token 0) and never raises. Interrupt time: no.
bool w31_irq_LineOpen(w31_irq_Line* line, w31_irq_Handler fn, void* context) W31_NOEXCEPT;
// Its teardown: once it returns the callback never runs again, even with a
// signal still pending. A line that is not open is left as it is.
// Interrupt time: no, except from inside the line's own callback.
void w31_irq_LineClose(w31_irq_Line* line) W31_NOEXCEPT;
// Sends the interrupt to the bound thread. Callable from any thread and from
// a signal handler. Returns true when the signal is queued, else false
// with errno set, and the raise is lost: EINVAL for a line that is not
// open; EAGAIN when the user's queued-signal allowance (RLIMIT_SIGPENDING,
// ulimit -i) is spent; ESRCH when the bound thread has ended.
// Interrupt time: yes.
bool w31_irq_LineRaise(const w31_irq_Line* line) W31_NOEXCEPT;
// Queues a signal that runs nothing to the bound thread, to learn whether
// one can be queued now: false, with errno, as a raise. A device takes it
// before it starts, so that no room for its interrupts is said at once.
// Interrupt time: yes.
bool w31_irq_LineProbe(const w31_irq_Line* line) W31_NOEXCEPT;
// Runs the callback now, on the calling thread, as the handler would (with
// interrupts off meanwhile). The simulated devices use it. No system call;
// nothing for a line that is not open. Interrupt time: yes.
void w31_irq_LineDeliver(const w31_irq_Line* line) W31_NOEXCEPT;
// Timer periods this line's callback was not run for (see Timer ticks
// above: only a slow callback drops any); 0 for a line that is not open.
// Interrupt time: yes.
uint64_t w31_irq_LineDropped(const w31_irq_Line* line) W31_NOEXCEPT;
// True while the callback runs on the bound thread; false for a line that
// is not open. Interrupt time: yes.
bool w31_irq_LineBusy(const w31_irq_Line* line) W31_NOEXCEPT;

// Starts a POSIX timer on CLOCK_MONOTONIC that raises a line every
// period_ns (periodic) or once after period_ns; one periodic timer to a line
// (it tells the line where its ticks fall). Returns true, or false when it
// could not be made; timer->error then holds the errno: EINVAL for a line
// that is not open or a period of 0; EAGAIN when the queued-signal
// allowance, ulimit -i, leaves no room for the timer's signal; else what
// timer_create or timer_settime said. Stop every timer started, whether or
// not it started (a stop of one that did not is nothing). Interrupt time:
// neither starting nor stopping one.
bool w31_irq_TimerStart(w31_irq_Timer* timer, const w31_irq_Line* line, uint64_t period_ns, bool periodic) W31_NOEXCEPT;
void w31_irq_TimerStop(w31_irq_Timer* timer) W31_NOEXCEPT;

// Holds the calling thread's interrupts off until the matching
// w31_irq_Restore (cli ... sti): no callback of a line bound to this thread
// runs meanwhile; the raises held run, each once, when the outermost
// Restore comes. Nests; async-signal-safe; no system call. Inside a
// callback they are off already. Interrupt time: yes.
void w31_irq_Disable(void) W31_NOEXCEPT;
void w31_irq_Restore(void) W31_NOEXCEPT;

// Why a raise, probe or timer failed, for a message (a text, see kernel.h):
// for EAGAIN "no room to queue a signal (the queued-signal limit, ulimit -i,
// is spent)", else the system's words for the errno. Interrupt time: no.
size_t w31_irq_FailureText(int error, char* text, size_t size) W31_NOEXCEPT;

// True while an interrupt callback runs on the calling thread. Interrupt
// time: yes.
bool w31_irq_InInterrupt(void) W31_NOEXCEPT;
// The real-time signal the layer uses. Interrupt time: yes.
int w31_irq_SignalNumber(void) W31_NOEXCEPT;

// Sleeps the calling thread for milliseconds of the monotonic clock, however
// many interrupts arrive meanwhile: it sleeps again for what is left each
// time one cuts the sleep short. Interrupt time: no.
void w31_Sleep(uint32_t milliseconds) W31_NOEXCEPT;

// Sleeps the calling thread until deadline, in ns of CLOCK_MONOTONIC (at
// once when it has passed), in the same way: a frame loop that sleeps to its
// next frame's time keeps its rate whatever interrupts cut into the sleep.
// Interrupt time: no.
void w31_SleepUntil(int64_t deadline_ns) W31_NOEXCEPT;

W31_END_C

#pragma GCC visibility pop

#ifdef __cplusplus

namespace w31::irq {

using Handler = ::w31_irq_Handler;

// A line (w31_irq_LineOpen and the rest), closed by its destructor.
class Line {
 public:
  // Bound to the calling thread; false when refused. Interrupt time: no.
  Line(Handler fn, void* context) noexcept { w31_irq_LineOpen(&line_, fn, context); }
  // Interrupt time: no, except from inside the line's own callback.
  ~Line() { w31_irq_LineClose(&line_); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool Raise() const noexcept { return w31_irq_LineRaise(&line_); }
  bool Probe() const noexcept { return w31_irq_LineProbe(&line_); }
  void Deliver() const noexcept { w31_irq_LineDeliver(&line_); }
  uint64_t Dropped() const noexcept { return w31_irq_LineDropped(&line_); }
  bool Busy() const noexcept { return w31_irq_LineBusy(&line_); }

  pid_t thread() const { return line_.tid; }
  uint32_t token() const { return line_.token; }
  explicit operator bool() const { return line_.token != 0; }
  // The line as the C calls take it.
  const w31_irq_Line* c_line() const { return &line_; }

 private:
  w31_irq_Line line_{};
};

// A timer (w31_irq_TimerStart), stopped by its destructor. False when it
// could not be made; error() then holds the errno. Interrupt time: neither
// making nor destroying one.
class Timer {
 public:
  Timer(const Line& line, uint64_t period_ns, bool periodic) noexcept {
    w31_irq_TimerStart(&timer_, line.c_line(), period_ns, periodic);
  }
  ~Timer() { w31_irq_TimerStop(&timer_); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  explicit operator bool() const { return timer_.armed; }
  int error() const { return timer_.error; }

 private:
  w31_irq_Timer timer_{};
};

// Holds the calling thread's interrupts off for its lifetime (w31_irq_Disable
// ... w31_irq_Restore). Interrupt time: yes.
class Disable {
 public:
  Disable() noexcept { w31_irq_Disable(); }
  ~Disable() noexcept { w31_irq_Restore(); }
  Disable(const Disable&) = delete;
  Disable& operator=(const Disable&) = delete;
};

// Interrupt time: no.
inline std::string FailureText(int error) {
  return w31::detail::Text([error](char* text, size_t size) { return w31_irq_FailureText(error, text, size); });
}
inline bool InInterrupt() noexcept { return w31_irq_InInterrupt(); }
inline int SignalNumber() noexcept { return w31_irq_SignalNumber(); }

}  // namespace w31::irq

namespace w31 {

inline void Sleep(uint32_t milliseconds) noexcept { w31_Sleep(milliseconds); }
// steady_clock is the monotonic clock.
inline void SleepUntil(std::chrono::steady_clock::time_point deadline) noexcept {
  static_assert(std::chrono::steady_clock::is_steady);
  w31_SleepUntil(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
}

}  // namespace w31

#endif  // __cplusplus
