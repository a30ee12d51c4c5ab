// The real multimedia timer: events on the calling thread, and none after
// timeKillEvent, even with a signal still pending.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <chrono>
#include <thread>

#include "w31/interrupt.h"
#include "w31/mmsystem.h"

namespace {

std::atomic<int> g_calls{0};
std::atomic<pid_t> g_thread{0};
void OnTimer(uint16_t, uint16_t, uint32_t user, uint32_t, uint32_t) {
  g_calls += static_cast<int>(user);
  g_thread = static_cast<pid_t>(::syscall(SYS_gettid));
}

TEST(Timer, CapabilitiesAndPeriods) {
  ASSERT_TRUE(w31::mm::SelectTimerDriver("posix"));
  TIMECAPS caps{};
  EXPECT_EQ(timeGetDevCaps(&caps, 3), TIMERR_NOCANDO);
  ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
  EXPECT_EQ(caps.wPeriodMin, 1);
  EXPECT_EQ(caps.wPeriodMax, 65535);
  EXPECT_EQ(timeEndPeriod(17), TIMERR_NOCANDO) << "no begin";
  EXPECT_EQ(timeBeginPeriod(17), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(17), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(17), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(17), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(17), TIMERR_NOCANDO) << "counted per period";
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
}

TEST(Timer, EventsRunOnTheCallingThreadAndNeverAfterTheirKill) {
  ASSERT_TRUE(w31::mm::SelectTimerDriver("posix"));
  g_calls = 0;
  const uint16_t once = timeSetEvent(2, 0, &OnTimer, 1000, TIME_ONESHOT);
  ASSERT_NE(once, 0);
  for (int i = 0; i < 500 && g_calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_calls, 1000) << "a one-shot event fires once";
  EXPECT_EQ(g_thread, static_cast<pid_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(timeKillEvent(once), TIMERR_NOERROR);

  g_calls = 0;
  uint16_t id = 0;
  {
    w31::irq::Disable cli;  // expiries pile up as one pending signal
    id = timeSetEvent(1, 0, &OnTimer, 1, TIME_PERIODIC);
    ASSERT_NE(id, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  }  // the pending signal arrives now and finds the event gone
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOCANDO);
  EXPECT_EQ(timeSetEvent(0, 0, &OnTimer, 1, TIME_PERIODIC), 0) << "a delay of 0";
  EXPECT_EQ(timeSetEvent(5, 0, nullptr, 1, TIME_PERIODIC), 0) << "no callback";
}

// A callback slower than its period: 1.5 ms at 1 ms. Ticks that land while it
// runs are dropped, so it runs every second period and the host's own loop
// keeps about a quarter of the thread; at least 15 % here. The shares are of
// the thread's processor time, so a busy machine that takes the processor
// away now and then moves neither. The callback stops spinning after 3 s, so
// a timer that starves the thread still lets the test end, and fail.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Slow {
  std::chrono::steady_clock::time_point began;
  double spent = 0;  // the callbacks' processor time, seconds
  int calls = 0;
};
Slow g_slow;

void OnSlowTick(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = ThreadSeconds();
  ++g_slow.calls;
  if (start - g_slow.began > std::chrono::seconds(3)) return;
  while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(1500)) {}
  g_slow.spent += ThreadSeconds() - cpu;
}

TEST(Timer, ACallbackSlowerThanItsPeriodLeavesTheHostLoopRunning) {
  ASSERT_TRUE(w31::mm::SelectTimerDriver("posix"));
  g_slow = Slow{};
  const double cpu = ThreadSeconds();
  g_slow.began = std::chrono::steady_clock::now();
  const uint16_t id = timeSetEvent(1, 0, &OnSlowTick, 0, TIME_PERIODIC);
  ASSERT_NE(id, 0);
  // The host's loop: a second of its own work.
  uint64_t rounds = 0;
  const auto end = g_slow.began + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < end) ++rounds;
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_slow.began).count();
  const double hostShare = 1 - g_slow.spent / (ThreadSeconds() - cpu);
  std::printf("[ slow tick ] %d callbacks of 1.5 ms at a 1 ms period in %.0f ms: host loop %.0f %% of the thread\n",
              g_slow.calls, 1000 * wall, 100 * hostShare);
  EXPECT_GE(hostShare, 0.15) << g_slow.calls << " callbacks";
  EXPECT_GE(g_slow.calls, 150) << "the timer hardly ran";
  EXPECT_GT(rounds, 0u);
}

// With no room to queue a signal (ulimit -i 0) there is no timer, and the
// platform says why.
TEST(Timer, NoRoomForASignalGivesNoTimerAndSaysWhy) {
  ASSERT_TRUE(w31::mm::SelectTimerDriver("posix"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &none), 0);
  const uint16_t id = timeSetEvent(1, 0, &OnTimer, 1, TIME_PERIODIC);
  const std::string why = w31::mm::LastTimerError();
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &saved), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(why, "cannot make the timer: no room to queue a signal (the queued-signal limit, ulimit -i, is spent)");
  const uint16_t again = timeSetEvent(1, 0, &OnTimer, 1, TIME_PERIODIC);
  EXPECT_NE(again, 0);
  EXPECT_EQ(w31::mm::LastTimerError(), "");
  EXPECT_EQ(timeKillEvent(again), TIMERR_NOERROR);
}

}  // namespace
