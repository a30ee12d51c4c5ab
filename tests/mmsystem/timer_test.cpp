// The real multimedia timer: events on the calling thread, and none after
// timeKillEvent, even with a signal still pending.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/interrupt.h"
#include "mmsystem/mmsystem.h"

namespace {

// Holds the sum of the user values passed in, not a count of calls, so each test picks a user
// value that makes a repeat visible. OnTimer writes it in the middle of the test's own code, hence
// the atomic.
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
  // Begins and ends are counted for each period value: two begins of 17 allow exactly two ends,
  // and the third is refused like the one before any begin.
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
  // With a user value of 1000, one call leaves 1000 in g_calls and a second would leave 2000.
  const uint16_t once = timeSetEvent(2, 0, &OnTimer, 1000, TIME_ONESHOT);
  ASSERT_NE(once, 0);
  for (int i = 0; i < 500 && g_calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above stops at the first call; this extra wait gives a wrong second call time to
  // show.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_calls, 1000) << "a one-shot event fires once";
  EXPECT_EQ(g_thread, static_cast<pid_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(timeKillEvent(once), TIMERR_NOERROR);

  g_calls = 0;
  uint16_t id = 0;
  {
    // The guard must cover both the set and the kill. Without it a 1 ms expiry could run during
    // the sleep and g_calls would not stay 0.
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

}  // namespace
