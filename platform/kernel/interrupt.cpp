#include "kernel/interrupt.h"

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
  std::atomic<uint32_t> running{0};  // its callbacks run now
  std::atomic<uint64_t> dropped{0};  // timer periods never delivered
  // Its timer's ticks, on the monotonic clock in ns: the first expiry, the
  // period (0: no periodic timer), and when its callbacks last returned.
  std::atomic<uint64_t> phase{0}, period{0}, lastEnd{0};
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

// Runs up to count callbacks of a slot whose busy count the caller holds.
void Run(Slot& s, uint32_t token, uint32_t count) {
  const uint32_t was = s.running.load(std::memory_order_relaxed);  // 1 when Deliver runs it from its own callback
  s.running.store(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  for (uint32_t i = 0; i < count && s.token.load() == token; ++i) {
    ++t_depth;
    s.fn(s.context);
    --t_depth;
  }
  if (s.period.load(std::memory_order_relaxed)) s.lastEnd.store(NowNs(), std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s.running.store(was, std::memory_order_relaxed);
}

// Of the 1 + missed expiries a timer signal stands for (the latest at or
// before now), those that came due after the callback last returned. The
// rest came while it ran: the signal was held off in its own handler, or
// the callback ran from a guard's end.
uint64_t Owed(const Slot& s, uint64_t missed) {
  const uint64_t period = s.period.load(std::memory_order_relaxed);
  const uint64_t phase = s.phase.load(std::memory_order_relaxed);
  const uint64_t now = NowNs();
  if (period == 0 || now < phase) return 1 + missed;
  const uint64_t latest = (now - phase) / period;
  const uint64_t lastEnd = s.lastEnd.load(std::memory_order_relaxed);
  const uint64_t firstAfterEnd = lastEnd < phase ? 0 : (lastEnd - phase) / period + 1;
  const uint64_t from = std::max(latest > missed ? latest - missed : 0, firstAfterEnd);
  return from <= latest ? latest - from + 1 : 0;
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
      const uint32_t n = s.held.exchange(0);
      if (n) Run(s, token, n);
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

// Notes one signal for the slot, with interrupts off. A timer's tick that
// lands while the line's own callback runs is dropped (the callback is never
// entered twice); a late tick brings at most kMaxCatchUp periods, held ones
// included, and the rest are dropped.
void Note(Slot& s, uint32_t token, bool tick, uint64_t missed) {
  s.busy.fetch_add(1);
  if (s.token.load() == token) {
    const uint64_t owed = !tick ? 1 : s.running.load(std::memory_order_relaxed) ? 0 : Owed(s, missed);
    if (tick && owed < 1 + missed) s.dropped.fetch_add(1 + missed - owed, std::memory_order_relaxed);
    if (owed) {
      uint32_t had = s.held.load(std::memory_order_relaxed);
      uint32_t want = 0;
      uint64_t drop = 0;
      do {
        if (tick) {
          want = static_cast<uint32_t>(std::min<uint64_t>(had + owed, std::max(had, kMaxCatchUp)));
          drop = had + owed - want;
        } else {
          want = had + 1;  // every raise runs once
        }
      } while (!s.held.compare_exchange_weak(had, want, std::memory_order_relaxed));
      if (drop) s.dropped.fetch_add(drop, std::memory_order_relaxed);
      t_held.fetch_or(uint64_t{1} << (token % kSlots), std::memory_order_relaxed);
    }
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
    const bool tick = info->si_code == SI_TIMER;
    // A timer signal that came late carries the periods it missed.
    const uint64_t missed = tick && info->si_overrun > 0 ? static_cast<uint64_t>(info->si_overrun) : 0;
    Enter();
    Note(g_slots[token % kSlots], token, tick, missed);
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
    s.running.store(0);
    s.dropped.store(0);
    s.period.store(0);
    s.phase.store(0);
    s.lastEnd.store(0);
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
  Run(s, line->token, 1);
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
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(period_ns / 1'000'000'000u);
  spec.it_value.tv_nsec = static_cast<long>(period_ns % 1'000'000'000u);
  if (periodic) spec.it_interval = spec.it_value;
  // Where the ticks fall, for telling a tick that came while its callback
  // ran from one that came after. A few microseconds early at most.
  Slot& s = g_slots[line->token % kSlots];
  if (periodic) {
    timer->slot = &s;
    timer->token = line->token;
    s.phase.store(NowNs() + period_ns, std::memory_order_relaxed);
    s.period.store(period_ns, std::memory_order_relaxed);
  }
  if (timer_settime(id, 0, &spec, nullptr) != 0) {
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
