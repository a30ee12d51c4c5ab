// Interrupt time: a callback raised on a busy thread runs on that thread,
// between its instructions, never beside it, and never after teardown.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <thread>

#include "kernel/interrupt.h"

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
    {
      w31::irq::Disable nested;
    }
    auto line = std::make_unique<w31::irq::Line>(&Count, &calls);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(line->Raise());
    EXPECT_EQ(calls.load(), 0) << "held off, nested guard included";
    line.reset();  // teardown while ten signals are pending
  }  // interrupts on again: the pending signals arrive and find the line closed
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

TEST(Interrupt, PeriodicTimerCountsMissedPeriods) {
  std::atomic<int> calls{0};
  w31::irq::Line line(&Count, &calls);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, w31::irq::SignalNumber());
  {
    w31::irq::Disable cli;  // every expiry from here on is late
    const auto armed = std::chrono::steady_clock::now();
    w31::irq::Timer timer(line, 1'000'000, true);
    ASSERT_TRUE(timer);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - armed).count();
    // Let the one pending signal in: it carries the overrun, and the callback
    // runs once per elapsed period.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    const int seen = calls.load();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    EXPECT_NEAR(seen, elapsed, 3) << "periods elapsed: " << elapsed;
  }
  const int atKill = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), atKill) << "no call after the timer is deleted";
}

}  // namespace
