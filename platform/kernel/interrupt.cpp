#include "kernel/interrupt.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sched.h>

namespace w31::irq {
namespace {

constexpr uint32_t kSlots = 64;

// A token is (generation << 6) | slot, never 0; a stale signal carries an old
// generation and finds its slot closed.
struct Slot {
  std::atomic<uint32_t> token{0};
  std::atomic<uint32_t> busy{0};
  Handler fn = nullptr;
  void* context = nullptr;
  pid_t tid = 0;
  uint32_t generation = 0;
};

Slot g_slots[kSlots];
std::mutex g_slots_lock;
std::once_flag g_install_once;
std::atomic<int> g_signal{0};

__attribute__((tls_model("initial-exec"))) thread_local int t_depth = 0;

void RunSlot(Slot& s, uint32_t token, int count) {
  s.busy.fetch_add(1);
  // Teardown clears the token and then waits for busy to fall to 0, so a
  // handler that sees the token here finishes before teardown returns.
  for (int i = 0; i < count && s.token.load() == token; ++i) {
    ++t_depth;
    s.fn(s.context);
    --t_depth;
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
    // A timer signal that came late carries the periods it missed.
    const int count = 1 + (info->si_code == SI_TIMER && info->si_overrun > 0 ? info->si_overrun : 0);
    RunSlot(g_slots[token % kSlots], token, count);
  }
  errno = saved;
}

void Install() {
  std::call_once(g_install_once, [] {
    const int sig = SIGRTMIN + 5;
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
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

sigset_t OurSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, Sig());
  return set;
}

}  // namespace

int SignalNumber() noexcept { return Sig(); }

bool InInterrupt() noexcept { return t_depth > 0; }

Line::Line(Handler fn, void* context) {
  Sig();
  tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_ = ::getpid();
  uid_ = ::getuid();
  std::lock_guard lock(g_slots_lock);
  for (uint32_t i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[i];
    if (s.token.load() != 0 || s.busy.load() != 0) continue;
    s.fn = fn;
    s.context = context;
    s.tid = tid_;
    s.generation = (s.generation + 1) & 0x1FFFFFF;
    if (s.generation == 0) s.generation = 1;
    token_ = (s.generation << 6) | i;
    s.token.store(token_);  // publishes fn and context
    return;
  }
}

Line::~Line() {
  if (!token_) return;
  Slot& s = g_slots[token_ % kSlots];
  s.token.store(0);
  // A handler may be running on the bound thread right now, unless that
  // thread is us: then we are either inside that handler (its loop sees the
  // closed token) or not interrupted at all.
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (self != tid_) {
    while (s.busy.load() != 0) sched_yield();
  }
}

bool Line::Raise() const noexcept {
  if (!token_) return false;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  const int sig = Sig();
  info.si_signo = sig;
  info.si_code = SI_QUEUE;
  info.si_pid = pid_;
  info.si_uid = uid_;
  info.si_value.sival_int = static_cast<int>(token_);
  return ::syscall(SYS_rt_tgsigqueueinfo, pid_, tid_, sig, &info) == 0;
}

bool Line::Busy() const noexcept { return token_ && g_slots[token_ % kSlots].busy.load() != 0; }

void Line::Deliver() const noexcept {
  if (!token_) return;
  Disable cli;
  RunSlot(g_slots[token_ % kSlots], token_, 1);
}

Timer::Timer(const Line& line, uint64_t period_ns, bool periodic) {
  if (!line || period_ns == 0) return;
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = SignalNumber();
  sev.sigev_value.sival_int = static_cast<int>(line.token());
  sev._sigev_un._tid = line.thread();
  if (timer_create(CLOCK_MONOTONIC, &sev, &timer_) != 0) return;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(period_ns / 1'000'000'000u);
  spec.it_value.tv_nsec = static_cast<long>(period_ns % 1'000'000'000u);
  if (periodic) spec.it_interval = spec.it_value;
  if (timer_settime(timer_, 0, &spec, nullptr) != 0) {
    timer_delete(timer_);
    return;
  }
  armed_ = true;
}

Timer::~Timer() {
  if (armed_) timer_delete(timer_);
}

Disable::Disable() noexcept {
  // A callback runs with the signal held off (the handler's mask, or
  // Deliver's own Disable): nothing to change.
  if (t_depth > 0) return;
  const sigset_t set = OurSet();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  masked_ = true;
}

Disable::~Disable() noexcept {
  if (masked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace w31::irq
