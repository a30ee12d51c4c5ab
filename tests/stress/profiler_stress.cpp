// 100,000 start and stop cycles of the profiler on the real 1 ms timer (a
// POSIX timer signalling this thread), each run lasting from nothing to 1.5
// ms, so that stops fall before the first tick and at every phase after it. No tick may arrive after a
// stop: the counts stay as the stop left them.
#include <gtest/gtest.h>
#include <time.h>

#include <random>

#include "w31/mmsystem.h"
#include "rungauge/rungauge_internal.h"
#include "stress.h"

namespace {

constexpr uint32_t kCycles = 100'000;

void SpinNs(uint64_t ns) {
  timespec t0;
  ::clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    if (static_cast<uint64_t>(t.tv_sec - t0.tv_sec) * 1'000'000'000u + t.tv_nsec - t0.tv_nsec >= ns) return;
  }
}

TEST(Stress, AHundredThousandStartsAndStopsAndNoTickAfterAStop) {
  ASSERT_TRUE(w31::mm::SelectTimerDriver("posix"));
  ASSERT_EQ(LIBMAIN(0, 0, 0, LPSTR{}), 1);
  static const char busy[] = "Busy";
  _RGAUGEASSIGNREGIONNAME(1, busy);
  std::mt19937 random(12345);
  const stress::Stopwatch clock;
  const stress::Deadline deadline(std::chrono::minutes(10));
  uint64_t ticks = 0, runsWithTicks = 0, lateTicks = 0;
  uint32_t cycles = 0;
  for (; cycles < kCycles && !deadline.Passed(); ++cycles) {
    _RGAUGERESETCOUNTERS();
    ASSERT_EQ(_RGAUGESTARTPROFILING(10, 1), 0);
    ASSERT_NE(TimerID, 0) << "cycle " << cycles;
    _RGAUGECODEREGIONBEGIN(1);
    SpinNs(random() % 1'500'000);
    _RGAUGECODEREGIONEND();
    _RGAUGESTOPPROFILING();
    const uint32_t duration = Duration, actual = ActualTicks, busyTicks = NodeArray[1].tickcount;
    // Long enough after the stop for a signal already sent to land; every
    // thousandth cycle waits past a whole period.
    SpinNs(cycles % 1000 == 0 ? 3'000'000 : 20'000);
    if (Duration != duration || ActualTicks != actual || NodeArray[1].tickcount != busyTicks) ++lateTicks;
    ASSERT_EQ(actual, NodeArray[0].tickcount + NodeArray[1].tickcount) << "cycle " << cycles;
    ticks += duration;
    runsWithTicks += duration > 0;
  }
  const double seconds = clock.Seconds();
  WEP(WEP_FREE_DLL);
  EXPECT_EQ(cycles, kCycles) << "the run stopped at its deadline";
  EXPECT_EQ(lateTicks, 0u) << "cycles in which a tick came after the stop";
  EXPECT_GT(runsWithTicks, cycles / 10) << "stops met running ticks";
  char text[200];
  std::snprintf(text, sizeof text,
                "%u start/stop cycles at 1 ms in %.1f s, %llu ticks in %llu of them, %llu after a stop", cycles,
                seconds, static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(runsWithTicks),
                static_cast<unsigned long long>(lateTicks));
  stress::Figures("profiler", text);
}

}  // namespace
