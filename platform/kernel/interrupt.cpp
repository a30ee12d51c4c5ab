#include "w31/interrupt.h"

#include "kernel/interrupt_internal.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sched.h>

namespace w31::irq {

using internal::Enter;
using internal::Leave;
using internal::t_off;

// Interrupts off is a per-thread count, not a signal mask: the handler still
// runs while it is set, but only notes the raise (the slot's held count and
// the thread's held bit) and returns. The outermost end runs what was noted.
// Only the thread itself and its own handlers touch these, so relaxed
// atomics with signal fences order them; the atomics make each update one
// instruction that a handler cannot split.
constinit __attribute__((tls_model("initial-exec"))) thread_local std::atomic<uint32_t> internal::t_off{0};

namespace {

constexpr uint32_t kSlots = 64;

constinit __attribute__((tls_model("initial-exec"))) thread_local std::atomic<uint64_t> t_held{0};
constinit __attribute__((tls_model("initial-exec"))) thread_local int t_depth = 0;  // callbacks running
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "a handler must never wait on a lock");
static_assert(kSlots <= 64, "one held bit per slot");

// A token is (generation << 6) | slot, never 0; a stale signal carries an old
// generation and finds its slot closed.
struct Slot {
  std::atomic<uint32_t> token{0};
  std::atomic<uint32_t> busy{0};     // handlers and runs inside the slot now
  std::atomic<uint32_t> held{0};     // raises noted while interrupts were off
  std::atomic<uint64_t> dropped{0};  // timer periods never delivered
  // Its periodic timer, on the monotonic clock in ns: period k falls at
  // phase + k * period (0: no periodic timer). next is the first period not
  // yet delivered or dropped.
  std::atomic<uint64_t> phase{0}, period{0}, next{0};
  // The last catch-up outlasted a period of the wall clock: the next one
  // measures the thread's processor time from its start.
  std::atomic<uint32_t> longLast{0};
  std::atomic<std::atomic<uint64_t>*> owner{nullptr};  // the bound thread's t_held
  Handler fn = nullptr;
  void* context = nullptr;
  pid_t tid = 0;
  uint32_t generation = 0;
};

Slot g_slots[kSlots];
std::mutex g_slots_lock;
std::once_flag g_install_once;
std::atomic<int> g_signal{0};

uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);  // async-signal-safe, and no system call on Linux
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// The calling thread's processor time: a system call (a few hundred ns), so
// taken only where a catch-up has run long by the wall clock.
uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);  // async-signal-safe
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// Periods of the slot's timer that have fallen by now.
uint64_t DueBy(const Slot& s, uint64_t period, uint64_t now) {
  const uint64_t phase = s.phase.load(std::memory_order_relaxed);
  return now < phase ? 0 : (now - phase) / period + 1;
}

// Runs count raises of a slot whose busy count the caller holds.
void RunRaises(Slot& s, uint32_t token, uint32_t count) {
  for (uint32_t i = 0; i < count && s.token.load() == token; ++i) {
    ++t_depth;
    s.fn(s.context);
    --t_depth;
  }
}

// Delivers every period of the slot's timer that has fallen and not been
// delivered, one callback each, back to back, and those that fall while
// they run. The clock says what is due, whatever the signals said: one
// late signal stands for all the periods it missed.
//
// The bound is the time the catch-up takes, not a count: past one period
// of the thread's own processor time the periods still owed, and those that
// fell meanwhile, are dropped and counted, and the thread runs on until the
// next period falls. A callback that takes nanoseconds makes up a long stall
// in one catch-up; one slower than its period runs once. The wall clock
// stands in for the processor time (no system call) until it passes the
// period; then the processor time is taken and the catch-up is measured from
// there, so one that lost the processor meanwhile is not cut. A catch-up of
// more than one period, or the next after a long one, is measured from its
// start.
void CatchUp(Slot& s, uint32_t token) {
  const uint64_t period = s.period.load(std::memory_order_relaxed);
  if (period == 0) return;
  uint64_t now = NowNs();
  uint64_t due = DueBy(s, period, now);
  uint64_t next = s.next.load(std::memory_order_relaxed);
  if (next >= due) return;
  const bool measured = due - next > 1 || s.longLast.load(std::memory_order_relaxed) != 0;
  const uint64_t began = now;
  uint64_t wallFrom = now, cpuFrom = measured ? ThreadCpuNs() : 0;
  bool onCpu = measured, longRun = false, cut = false;
  uint64_t ran = 0, checkAt = 1;  // the clock is read again after callback checkAt
  while (next < due && s.token.load() == token) {
    ++t_depth;
    s.fn(s.context);
    --t_depth;
    ++next;
    if (++ran < checkAt && next < due) continue;
    now = NowNs();
    uint64_t spent = now - wallFrom;
    if (spent > period) {
      longRun = true;
      if (!onCpu) {
        onCpu = true;  // from here on, by the processor time
        cpuFrom = ThreadCpuNs();
        wallFrom = now;
        spent = 0;
      } else {
        spent = ThreadCpuNs() - cpuFrom;
        if (spent > period) {
          cut = true;
          break;
        }
      }
    }
    // The next look when about half of what is left of the bound has gone,
    // at the wall clock's pace so far: a fast callback's catch-up reads the
    // clock a few times, a slow one's after each call.
    const uint64_t pace = (now - began) / ran + 1;
    checkAt = ran + std::max<uint64_t>(1, (period - std::min(spent, period)) / pace / 2);
    due = DueBy(s, period, now);  // and the periods that fell meanwhile
  }
  if (cut) {
    const uint64_t fallen = DueBy(s, period, NowNs());
    if (fallen > next) s.dropped.fetch_add(fallen - next, std::memory_order_relaxed);
    next = std::max(next, fallen);
  }
  s.next.store(next, std::memory_order_relaxed);
  s.longLast.store(longRun ? 1 : 0, std::memory_order_relaxed);
}

// The held raises of the slots in mask, with interrupts off.
void RunHeld(uint64_t mask) {
  for (; mask; mask &= mask - 1) {
    Slot& s = g_slots[__builtin_ctzll(mask)];
    s.busy.fetch_add(1);
    // Teardown clears the token and then waits for busy to fall to 0, so a
    // run that sees its token here finishes before teardown returns. The
    // slot may have gone to a line of another thread since: its raises are
    // that thread's to run.
    const uint32_t token = s.token.load();
    if (token != 0 && s.owner.load(std::memory_order_relaxed) == &t_held) {
      RunRaises(s, token, s.held.exchange(0));
      CatchUp(s, token);
    }
    s.busy.fetch_sub(1);
  }
}

}  // namespace

// The outermost end of interrupts off: every raise held meanwhile runs now,
// each once, one after another. A raise that lands after the last look at
// t_held and before t_off is 0 is caught by the look after it; one that
// lands later runs in its own handler.
void internal::LeaveOutermost() noexcept {
  for (;;) {
    while (t_held.load(std::memory_order_relaxed) != 0) RunHeld(t_held.exchange(0, std::memory_order_relaxed));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_off.store(0, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (t_held.load(std::memory_order_relaxed) == 0) return;
    t_off.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
}

namespace {

// Notes one signal for the slot, with interrupts off: a raise runs once; a
// tick of its periodic timer runs what the clock says is due when the slot
// runs (a one-shot timer's tick is one raise).
void Note(Slot& s, uint32_t token, bool tick) {
  s.busy.fetch_add(1);
  if (s.token.load() == token) {
    if (!tick || s.period.load(std::memory_order_relaxed) == 0) s.held.fetch_add(1, std::memory_order_relaxed);
    t_held.fetch_or(uint64_t{1} << (token % kSlots), std::memory_order_relaxed);
  }
  s.busy.fetch_sub(1);
}

// The ABI promises the handler a 16-byte aligned stack, but some emulators
// (qemu-user 7.2) hand it a frame 8 bytes off, and the first aligned SSE
// spill then faults. The entry realigns its own frame; everything it calls
// is then aligned as usual.
#if defined(__x86_64__) || defined(__i386__)
#define W31_SIGNAL_ENTRY __attribute__((force_align_arg_pointer))
#else
#define W31_SIGNAL_ENTRY
#endif

W31_SIGNAL_ENTRY void OnSignal(int, siginfo_t* info, void*) {
  const int saved = errno;
  const auto token = static_cast<uint32_t>(info->si_value.sival_int);
  if (token != 0) {
    // A late timer signal's overrun is not needed: the clock says what fell.
    const bool tick = info->si_code == SI_TIMER;
    Enter();
    Note(g_slots[token % kSlots], token, tick);
    Leave();  // runs it now, unless interrupts were off already
  }
  errno = saved;
}

void Install() {
  std::call_once(g_install_once, [] {
    const int sig = SIGRTMIN + 5;
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    // The handler blocks its own signal: the kernel delivers the next one
    // after it returns, so a burst of queued raises never stacks frames.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, sig);
    sigaction(sig, &sa, nullptr);
    g_signal.store(sig);
  });
}

// Installed once at task time; afterwards a plain load, safe in a handler.
int Sig() {
  int sig = g_signal.load(std::memory_order_acquire);
  if (sig == 0) {
    Install();
    sig = g_signal.load();
  }
  return sig;
}

}  // namespace

}  // namespace w31::irq

using namespace w31::irq;
using w31::irq::internal::Enter;
using w31::irq::internal::Leave;

int w31_irq_SignalNumber() noexcept { return Sig(); }

bool w31_irq_InInterrupt() noexcept { return t_depth > 0; }

bool w31_irq_LineOpen(w31_irq_Line* line, Handler fn, void* context) noexcept {
  *line = w31_irq_Line{};
  if (!fn) return false;  // refused: nothing to call
  Sig();
  line->tid = static_cast<pid_t>(::syscall(SYS_gettid));
  line->pid = ::getpid();
  line->uid = ::getuid();
  std::lock_guard lock(g_slots_lock);
  for (uint32_t i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[i];
    if (s.token.load() != 0 || s.busy.load() != 0) continue;
    s.fn = fn;
    s.context = context;
    s.tid = line->tid;
    s.held.store(0);
    s.dropped.store(0);
    s.period.store(0);
    s.phase.store(0);
    s.next.store(0);
    s.longLast.store(0);
    s.owner.store(&t_held, std::memory_order_relaxed);
    s.generation = (s.generation + 1) & 0x1FFFFFF;
    if (s.generation == 0) s.generation = 1;
    line->token = (s.generation << 6) | i;
    s.token.store(line->token);  // publishes the fields above
    return true;
  }
  return false;
}

void w31_irq_LineClose(w31_irq_Line* line) noexcept {
  if (!line->token) return;
  Slot& s = g_slots[line->token % kSlots];
  s.token.store(0);
  line->token = 0;
  // A handler may be running on the bound thread right now, unless that
  // thread is us: then we are either inside that handler (its loop sees the
  // closed token) or not interrupted at all.
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (self != line->tid) {
    while (s.busy.load() != 0) sched_yield();
  }
}

namespace {

// Queues our signal to the bound thread carrying value: a token runs its
// line's callback, 0 runs nothing.
bool Queue(const w31_irq_Line* line, uint32_t value) noexcept {
  if (!line->token) {
    errno = EINVAL;
    return false;
  }
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  const int sig = Sig();
  info.si_signo = sig;
  info.si_code = SI_QUEUE;
  info.si_pid = line->pid;
  info.si_uid = line->uid;
  info.si_value.sival_int = static_cast<int>(value);
  return ::syscall(SYS_rt_tgsigqueueinfo, line->pid, line->tid, sig, &info) == 0;
}

// The line forgets where the ticks fall, unless it has closed meanwhile and
// its slot is another line's.
void Unplace(w31_irq_Timer* timer) noexcept {
  auto* s = static_cast<Slot*>(timer->slot);
  if (s && s->token.load() == timer->token) s->period.store(0);
}

}  // namespace

bool w31_irq_LineRaise(const w31_irq_Line* line) noexcept { return Queue(line, line->token); }

bool w31_irq_LineProbe(const w31_irq_Line* line) noexcept { return Queue(line, 0); }

size_t w31_irq_FailureText(int error, char* text, size_t size) noexcept {
  const char* words = error == EAGAIN ? "no room to queue a signal (the queued-signal limit, ulimit -i, is spent)"
                                      : std::strerror(error);
  return static_cast<size_t>(std::snprintf(text, size, "%s", words));
}

bool w31_irq_LineBusy(const w31_irq_Line* line) noexcept {
  return line->token && g_slots[line->token % kSlots].busy.load() != 0;
}

uint64_t w31_irq_LineDropped(const w31_irq_Line* line) noexcept {
  if (!line->token) return 0;
  const Slot& s = g_slots[line->token % kSlots];
  return s.token.load() == line->token ? s.dropped.load(std::memory_order_relaxed) : 0;
}

void w31_irq_LineDeliver(const w31_irq_Line* line) noexcept {
  if (!line->token) return;
  Slot& s = g_slots[line->token % kSlots];
  Enter();
  s.busy.fetch_add(1);
  RunRaises(s, line->token, 1);
  s.busy.fetch_sub(1);
  Leave();
}

static_assert(sizeof(timer_t) == sizeof(void*), "the system's timer fits the C record's word");

bool w31_irq_TimerStart(w31_irq_Timer* timer, const w31_irq_Line* line, uint64_t period_ns, bool periodic) noexcept {
  *timer = w31_irq_Timer{};
  if (!line->token || period_ns == 0) {
    timer->error = EINVAL;
    return false;
  }
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = Sig();
  sev.sigev_value.sival_int = static_cast<int>(line->token);
  sev._sigev_un._tid = line->tid;
  timer_t id;
  if (timer_create(CLOCK_MONOTONIC, &sev, &id) != 0) {
    timer->error = errno;
    return false;
  }
  timer->timer = id;
  // The first expiry at an absolute time: the kernel's periods then fall
  // exactly at phase + k * period, where the line counts them.
  const uint64_t phase = NowNs() + period_ns;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(phase / 1'000'000'000u);
  spec.it_value.tv_nsec = static_cast<long>(phase % 1'000'000'000u);
  if (periodic) {
    spec.it_interval.tv_sec = static_cast<time_t>(period_ns / 1'000'000'000u);
    spec.it_interval.tv_nsec = static_cast<long>(period_ns % 1'000'000'000u);
  }
  Slot& s = g_slots[line->token % kSlots];
  if (periodic) {
    timer->slot = &s;
    timer->token = line->token;
    s.phase.store(phase, std::memory_order_relaxed);
    s.next.store(0, std::memory_order_relaxed);
    s.longLast.store(0, std::memory_order_relaxed);
    s.period.store(period_ns, std::memory_order_relaxed);
  }
  if (timer_settime(id, TIMER_ABSTIME, &spec, nullptr) != 0) {
    timer->error = errno;
    timer_delete(id);
    Unplace(timer);
    timer->slot = nullptr;
    return false;
  }
  timer->armed = true;
  return true;
}

void w31_irq_TimerStop(w31_irq_Timer* timer) noexcept {
  if (!timer->armed) return;
  timer_delete(static_cast<timer_t>(timer->timer));
  Unplace(timer);
  timer->armed = false;
  timer->slot = nullptr;
}

void w31_irq_Disable() noexcept { Enter(); }

void w31_irq_Restore() noexcept { Leave(); }
