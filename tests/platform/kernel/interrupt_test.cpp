// Interrupt time: a callback raised on a busy thread runs on that thread,
// between its instructions, never beside it, and never after teardown.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "w31/interrupt.h"

namespace {

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct BusyState {
  volatile uint64_t spins = 0;  // advanced only by the busy thread
  pid_t busyTid = 0;
  std::atomic<int> calls{0};
  std::atomic<int> wrongThread{0};
  std::atomic<int> ranBeside{0};
  std::atomic<bool> inInterrupt{true};
};

void OnBusyInterrupt(void* p) {
  auto* s = static_cast<BusyState*>(p);
  if (Tid() != s->busyTid) s->wrongThread++;
  if (!w31::irq::InInterrupt()) s->inInterrupt = false;
  // While we run, the interrupted thread is stopped: its counter stands still.
  const uint64_t before = s->spins;
  for (int i = 0; i < 2000; ++i) asm volatile("" ::: "memory");
  if (s->spins != before) s->ranBeside++;
  s->calls++;
}

TEST(Interrupt, RunsOnTheBusyThreadBetweenItsInstructions) {
  BusyState state;
  std::atomic<w31::irq::Line*> line{nullptr};
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    state.busyTid = Tid();
    w31::irq::Line l(&OnBusyInterrupt, &state);
    line = &l;
    while (!stop.load(std::memory_order_relaxed)) state.spins = state.spins + 1;
    line = nullptr;
  });
  while (!line.load()) std::this_thread::yield();
  constexpr int kRaises = 2000;
  for (int i = 0; i < kRaises; ++i) ASSERT_TRUE(line.load()->Raise());
  for (int i = 0; i < 2000 && state.calls.load() < kRaises; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  busy.join();
  EXPECT_EQ(state.calls.load(), kRaises) << "every raise runs once: real-time signals queue";
  EXPECT_EQ(state.wrongThread.load(), 0);
  EXPECT_EQ(state.ranBeside.load(), 0);
  EXPECT_TRUE(state.inInterrupt.load());
  EXPECT_FALSE(w31::irq::InInterrupt());
}

void Count(void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }

TEST(Interrupt, DisableHoldsInterruptsOffAndTeardownDropsPendingOnes) {
  std::atomic<int> calls{0};
  {
    w31::irq::Disable cli;
    { w31::irq::Disable nested; }
    auto line = std::make_unique<w31::irq::Line>(&Count, &calls);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(line->Raise());
    EXPECT_EQ(calls.load(), 0) << "held off, nested guard included";
    line.reset();  // teardown while ten signals are pending
  }                // interrupts on again: the pending signals arrive and find the line closed
  EXPECT_EQ(calls.load(), 0);

  w31::irq::Line line(&Count, &calls);
  {
    w31::irq::Disable cli;
    line.Raise();
    line.Raise();
    EXPECT_EQ(calls.load(), 0);
  }
  EXPECT_EQ(calls.load(), 2) << "held-off interrupts run once the guard ends";
}

TEST(Interrupt, TeardownFromAnotherThreadWaitsForARunningCallback) {
  struct Slow {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
  } slow;
  auto onSlow = [](void* p) {
    auto* s = static_cast<Slow*>(p);
    s->entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->finished = true;
  };
  std::optional<w31::irq::Line> line;
  std::atomic<bool> ready{false};
  std::atomic<bool> stop{false};
  std::thread target([&] {
    line.emplace(onSlow, &slow);  // bound to this thread
    ready = true;
    while (!stop) std::this_thread::yield();
  });
  while (!ready) std::this_thread::yield();
  line->Raise();
  while (!slow.entered) std::this_thread::yield();
  line.reset();  // teardown from the main thread
  EXPECT_TRUE(slow.finished) << "teardown returned while the callback still ran";
  stop = true;
  target.join();
}

// Interrupts off are a count in memory: raises that land meanwhile run when
// the outermost guard ends, each once, one after another, never inside one
// another; a raise made by a callback runs after that callback returns.
struct Chain {
  w31::irq::Line* other = nullptr;  // raised from inside the first callback
  int depth = 0, deepest = 0;
  int first = 0, second = 0;
  bool secondBeforeFirstReturned = false;
};
Chain g_chain;

void OnFirst(void*) {
  g_chain.deepest = std::max(g_chain.deepest, ++g_chain.depth);
  if (g_chain.first++ == 0) g_chain.other->Raise();  // held: we are at interrupt time
  if (g_chain.second != 0) g_chain.secondBeforeFirstReturned = true;
  --g_chain.depth;
}
void OnSecond(void*) {
  g_chain.deepest = std::max(g_chain.deepest, ++g_chain.depth);
  ++g_chain.second;
  --g_chain.depth;
}

TEST(Interrupt, HeldRaisesRunOnceEachWhenTheOutermostGuardEndsNeverNested) {
  g_chain = Chain{};
  w31::irq::Line first(&OnFirst, nullptr);
  w31::irq::Line second(&OnSecond, nullptr);
  g_chain.other = &second;
  {
    w31::irq::Disable outer;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(first.Raise());
    { w31::irq::Disable inner; }
    EXPECT_EQ(g_chain.first, 0) << "the inner guard's end is not the outermost";
  }
  EXPECT_EQ(g_chain.first, 3);
  EXPECT_EQ(g_chain.second, 1);
  EXPECT_EQ(g_chain.deepest, 1) << "a callback ran inside another";
  EXPECT_FALSE(g_chain.secondBeforeFirstReturned);
}

// A guard that ends while another thread raises: no raise is left held
// between the last look at the held ones and the end, and no callback runs
// inside a guard. In rounds: the other thread raises while this one runs
// guard after guard; once it stops, this one leaves its last guard and takes
// none, so a raise left held then would never run, and the round waits for
// it in vain.
struct Storm {
  std::atomic<int> calls{0};
  volatile bool inside = false;  // the task is inside a guard
  std::atomic<int> ranInside{0};
};
void OnStorm(void* p) {
  auto* s = static_cast<Storm*>(p);
  if (s->inside) s->ranInside++;
  s->calls++;
}

TEST(Interrupt, NoRaiseIsLostAtTheEndOfAGuardAndNoneRunsInsideOne) {
  constexpr int kRounds = 3000, kPerRound = 3;
  Storm storm;
  std::atomic<w31::irq::Line*> line{nullptr};
  std::atomic<int> guarding{0}, raised{0}, checked{0};
  std::atomic<int> sent{0};
  int stuck = 0;
  std::thread task([&] {
    w31::irq::Line l(&OnStorm, &storm);
    line = &l;
    for (int r = 1; r <= kRounds; ++r) {
      guarding = r;
      while (raised.load(std::memory_order_relaxed) < r) {
        w31::irq::Disable cli;
        storm.inside = true;
        storm.inside = false;
      }
      // Out of the last guard: whatever was raised arrives without another.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (storm.calls.load() < sent.load() && std::chrono::steady_clock::now() < deadline) {}
      if (storm.calls.load() != sent.load()) {
        ++stuck;
        w31::irq::Disable recover;  // its end runs what was left
      }
      checked = r;
    }
    line = nullptr;
  });
  while (!line.load()) std::this_thread::yield();
  for (int r = 1; r <= kRounds; ++r) {
    while (guarding.load() < r) std::this_thread::yield();
    for (int i = 0; i < kPerRound; ++i)
      if (line.load()->Raise()) sent++;
    raised = r;
    while (checked.load() < r) std::this_thread::yield();
  }
  task.join();
  EXPECT_EQ(stuck, 0) << "rounds whose last raise was left held";
  EXPECT_EQ(storm.calls.load(), sent.load()) << "each raise runs exactly once";
  EXPECT_GT(sent.load(), kRounds * kPerRound / 2);
  EXPECT_EQ(storm.ranInside.load(), 0);
}

// A timer's late periods all run once the thread can take them: late
// because interrupts were off, or because the signal itself was blocked (it
// then comes once, with an overrun). The timer lives on past the guard.
TEST(Interrupt, ALateTimerDeliversEveryPeriodItMissed) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, w31::irq::SignalNumber());
  struct Case {
    const char* what;
    bool blockSignal;
  } const cases[] = {{"interrupts off", false}, {"signal blocked", true}};
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    w31::irq::Line line(&Count, &calls);
    const auto armed = std::chrono::steady_clock::now();
    w31::irq::Timer timer(line, 1'000'000, true);
    ASSERT_TRUE(timer);
    double before = 0;
    {
      w31::irq::Disable cli;
      if (c.blockSignal) pthread_sigmask(SIG_BLOCK, &set, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      before = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - armed).count();
      if (c.blockSignal) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the one late signal is held now
      EXPECT_EQ(calls.load(), 0) << c.what;
    }
    const int seen = calls.load();
    const double after = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - armed).count();
    EXPECT_GE(seen, static_cast<int>(before) - 1) << c.what << ": every period of the " << before << " ms";
    EXPECT_LE(seen, static_cast<int>(after) + 1) << c.what << ": no period twice";
    EXPECT_EQ(line.Dropped(), 0u) << c.what;
  }
}

// A callback slower than a catch-up's bound: 0.3 ms of the thread's own
// processor time each, after 50 ms held off. The catch-up stops once it has
// taken more than a period (the fourth call), and the rest are dropped and
// counted.
struct Costly {
  std::atomic<int> calls{0};
};
void OnCostly(void* p) {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  const int64_t from = t.tv_sec * 1'000'000'000LL + t.tv_nsec;
  do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  while (t.tv_sec * 1'000'000'000LL + t.tv_nsec - from < 300'000);
  static_cast<Costly*>(p)->calls++;
}

TEST(Interrupt, ASlowCallbacksCatchUpIsBoundedByItsTimeAndTheRestCounted) {
  Costly costly;
  w31::irq::Line line(&OnCostly, &costly);
  const auto armed = std::chrono::steady_clock::now();
  double elapsed = 0;
  {
    w31::irq::Timer timer(line, 1'000'000, true);
    ASSERT_TRUE(timer);
    {
      w31::irq::Disable cli;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - armed).count();
  }
  EXPECT_GE(costly.calls.load(), 3);
  EXPECT_LE(costly.calls.load(), 5) << "a period of processor time is three or four calls";
  EXPECT_NEAR(static_cast<double>(line.Dropped()) + costly.calls.load(), elapsed, 3)
      << "every period is run or counted";
}

// A timer signal's overrun is not taken on trust: the clock says what has
// fallen. A signal of the timer's kind claiming INT_MAX missed periods,
// queued to ourselves, runs nothing for a periodic timer none of whose
// periods has fallen, and once for a line without a periodic timer.
TEST(Interrupt, AForgedOverrunRunsOnlyWhatTheClockSaysIsDue) {
  for (const bool periodic : {true, false}) {
    std::atomic<int> calls{0};
    w31::irq::Line line(&Count, &calls);
    std::optional<w31::irq::Timer> timer;
    if (periodic) timer.emplace(line, 10'000'000'000u, true);  // ten seconds
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_signo = w31::irq::SignalNumber();
    info.si_code = SI_TIMER;
    info.si_overrun = INT_MAX;
    info.si_value.sival_int = static_cast<int>(line.token());
    ASSERT_EQ(::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), Tid(), info.si_signo, &info), 0) << std::strerror(errno);
    EXPECT_EQ(calls.load(), periodic ? 0 : 1) << periodic;
    EXPECT_EQ(line.Dropped(), 0u) << periodic;
  }
}

TEST(Interrupt, ALineWithoutACallbackIsRefused) {
  w31::irq::Line line(nullptr, nullptr);
  EXPECT_FALSE(line);
  errno = 0;
  EXPECT_FALSE(line.Raise());
  EXPECT_EQ(errno, EINVAL);
  line.Deliver();  // nothing to run, and no crash
  w31::irq::Timer timer(line, 1'000'000, true);
  EXPECT_FALSE(timer);
  EXPECT_EQ(timer.error(), EINVAL);
}

// With no room to queue a signal (ulimit -i 0) neither a timer nor a raise
// can be made, and each says so.
TEST(Interrupt, NoRoomForASignalFailsWithEagain) {
  std::atomic<int> calls{0};
  w31::irq::Line line(&Count, &calls);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &none), 0);
  w31::irq::Timer timer(line, 1'000'000, true);
  errno = 0;
  const bool raised = line.Raise();
  const int raiseError = errno;
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &saved), 0);
  EXPECT_FALSE(timer);
  EXPECT_EQ(timer.error(), EAGAIN);
  EXPECT_FALSE(raised);
  EXPECT_EQ(raiseError, EAGAIN);
  EXPECT_EQ(calls.load(), 0);
}

// The C calls a host in C makes: a line is opened, raised (its callback
// runs at once on this thread, interrupts being on), and closed; once closed
// it is not open and refuses a raise, and closing it again does nothing.
TEST(Interrupt, TheCLineOpensRaisesAndClosesByItsRecord) {
  std::atomic<int> calls{0};
  w31_irq_Line line;
  ASSERT_TRUE(w31_irq_LineOpen(
      &line, [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &calls));
  EXPECT_NE(line.token, 0u);
  EXPECT_EQ(line.tid, static_cast<int32_t>(::syscall(SYS_gettid)));
  w31_irq_Disable();
  ASSERT_TRUE(w31_irq_LineRaise(&line));
  for (int i = 0; i < 1000 && calls.load() == 0; ++i) ::sched_yield();
  EXPECT_EQ(calls.load(), 0) << "held while interrupts are off";
  w31_irq_Restore();
  EXPECT_EQ(calls.load(), 1) << "run when the hold ends";
  w31_irq_LineClose(&line);
  EXPECT_EQ(line.token, 0u);
  errno = 0;
  EXPECT_FALSE(w31_irq_LineRaise(&line));
  EXPECT_EQ(errno, EINVAL);
  w31_irq_LineClose(&line);
  w31_irq_Line refused;
  EXPECT_FALSE(w31_irq_LineOpen(&refused, nullptr, nullptr));
  EXPECT_EQ(refused.token, 0u);
}

// A text into the caller's buffer, as snprintf writes one: cut to the
// buffer with its NUL, the whole length returned; nothing at size 0.
TEST(Interrupt, FailureTextFillsTheCallersBufferAsSnprintfDoes) {
  const std::string whole = w31::irq::FailureText(EAGAIN);
  ASSERT_EQ(whole, "no room to queue a signal (the queued-signal limit, ulimit -i, is spent)");
  struct Case {
    size_t size;
    std::string text;
  };
  for (const Case& c : {Case{0, "untouched"}, Case{1, ""}, Case{8, "no room"}, Case{200, whole}}) {
    char buffer[200];
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(w31_irq_FailureText(EAGAIN, buffer, c.size), whole.size()) << c.size;
    EXPECT_EQ(std::string(buffer), c.text) << c.size;
  }
  EXPECT_EQ(w31::irq::FailureText(ENOENT), std::strerror(ENOENT));
}

}  // namespace
