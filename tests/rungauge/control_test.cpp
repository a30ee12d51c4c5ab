// Start, stop, tick, begin, end, naming and both resets, through the states
// Idle, Counting and Spent.
#include "rungauge/fixture.h"

namespace {

using namespace rungauge_test;

// Runs the profiler's entry points against simulated timers and checks its global state and the
// journal of timer calls. A start ends a running timer, asks for the device's limits, begins a
// period and sets a periodic event; Tick then delivers ticks, each charged to the node in
// ActiveNodePtr while budget remains. Begin and end push and pop that node on a stack of 32.
// MaxDuration counts down as Duration counts up, SkipTick keeps ticks from being charged to a
// node, and several tests rely on state left by an earlier start or stop.
struct ClampCase {
  uint16_t min, max, msgran, period;
};

TEST_F(Profiler, StartClampsThePeriodToTheDevice) {
  // The request is raised to the device's minimum, then cut to its maximum, so the maximum wins
  // when the two cross: 50..10 asked 20 gives 10. A request of 0 on a device that reports 0 still
  // gives 1.
  for (ClampCase c : {ClampCase{1, 65535, 0, 1},
                      {5, 100, 3, 5},
                      {5, 100, 5, 5},
                      {5, 100, 50, 50},
                      {5, 100, 100, 100},
                      {5, 100, 200, 100},
                      {50, 10, 20, 10},
                      {0, 100, 0, 1}}) {
    w31::sim::SetTimerCaps(c.min, c.max);
    w31::sim::ClearJournal();
    ASSERT_EQ(_RGAUGESTARTPROFILING(2, c.msgran), 0);
    EXPECT_EQ(Granularity, c.period) << c.min << ".." << c.max << " asked " << c.msgran;
    const std::string p = std::to_string(c.period);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"timeGetDevCaps(4)", "timeBeginPeriod(" + p + ")",
                                                   "timeSetEvent(" + p + ", 0, 0x00000000, 1)"}));
    EXPECT_NE(TimerID, 0);
    EXPECT_EQ(SkipTick, 0);
    // Without this stop, the next pass's journal would open with the old timer being ended.
    _RGAUGESTOPPROFILING();
  }
}

struct BudgetCase {
  uint32_t maxseconds;
  uint16_t msgran;
  uint32_t budget;
};

TEST_F(Profiler, StartComputesTheTickBudget) {
  // The budget is maxseconds * 1000 / period, rounded down: 2000 / 3 = 666, and 1000 / 1001 = 0.
  // In the last case 4294968000 exceeds 32 bits and keeps 4294968000 - 4294967296 = 704.
  for (BudgetCase c : {BudgetCase{2, 3, 666},
                       {2, 1, 2000},
                       {0, 10, 0},
                       {1, 1001, 0},
                       {4294967, 1, 4294967000u},
                       {4294968, 1, 704} /* the product keeps its low 32 bits */}) {
    ASSERT_EQ(_RGAUGESTARTPROFILING(c.maxseconds, c.msgran), 0);
    EXPECT_EQ(MaxDuration, c.budget) << c.maxseconds << " s at " << c.msgran;
    EXPECT_EQ(Duration, 0u);
  }
}

TEST_F(Profiler, ATickChargesTheCurrentRegionUntilTheBudgetIsSpent) {
  _RGAUGESTARTPROFILING(1, 100);  // ten ticks
  Tick(3);
  _RGAUGECODEREGIONBEGIN(4);
  Tick(5);
  _RGAUGECODEREGIONEND();
  // Eight ticks are used by now, so two of these four count. They go to the root, since the region
  // has ended: 3 + 2 = 5.
  Tick(4);  // two of these are past the budget
  EXPECT_EQ(NodeArray[0].tickcount, 5u);
  EXPECT_EQ(NodeArray[4].tickcount, 5u);
  EXPECT_EQ(ActualTicks, 10u);
  EXPECT_EQ(Duration, 10u);
  EXPECT_EQ(MaxDuration, 0u);
  EXPECT_NE(TimerID, 0) << "Spent: the timer keeps firing";
  // A spent budget stays at 0; counting it down further would wrap the unsigned value and start
  // the run again.
  Tick(100);
  EXPECT_EQ(Duration, 10u);
  EXPECT_EQ(ActualTicks, 10u);
}

TEST_F(Profiler, ABudgetOfZeroCountsNothing) {
  // Zero seconds means a run that is spent from the start, not one without a limit.
  _RGAUGESTARTPROFILING(0, 10);
  Tick(7);
  EXPECT_EQ(Duration, 0u);
  EXPECT_EQ(ActualTicks, 0u);
}

TEST_F(Profiler, TicksUnderSkipTickOrWithoutANodeCountOnlyInDuration) {
  _RGAUGESTARTPROFILING(10, 1);
  SkipTick = 1;
  Tick(2);
  SkipTick = 0;
  // The push happens even for a number outside the table, so that the matching end pops this entry
  // and not the region around it.
  _RGAUGECODEREGIONBEGIN(40);  // past the table: pushed, but no node is current
  EXPECT_EQ(ActiveNodePtr.load(), nullptr);
  Tick(3);
  _RGAUGECODEREGIONEND();
  Tick(1);
  // 2 skipped + 3 without a node + 1 charged to the root = 6; only the last is an actual tick.
  EXPECT_EQ(Duration, 6u);
  EXPECT_EQ(ActualTicks, 1u);
  EXPECT_EQ(NodeArray[0].tickcount, 1u);
  EXPECT_EQ(Journal().size(), 3u) << "no message box: begin and end stayed paired";
}

TEST_F(Profiler, ARegionMayOpenInsideItself) {
  _RGAUGESTARTPROFILING(10, 1);
  _RGAUGECODEREGIONBEGIN(2);
  _RGAUGECODEREGIONBEGIN(2);
  Tick(2);
  // Pops the inner entry, and the outer one is node 2 again, so the next tick still goes there: 2
  // + 1 = 3.
  _RGAUGECODEREGIONEND();
  Tick(1);
  _RGAUGECODEREGIONEND();
  Tick(1);
  EXPECT_EQ(NodeArray[2].tickcount, 3u);
  EXPECT_EQ(NodeArray[0].tickcount, 1u);
  EXPECT_EQ(StackInx, 0);
}

TEST_F(Profiler, ThirtyThirdBeginOverflowsAndStopsButTheStackStays) {
  _RGAUGESTARTPROFILING(10, 1);
  const uint16_t timer = TimerID;
  // Fills the stack exactly, with nodes 0 to 31, so node 31 is the current one.
  for (uint16_t i = 0; i < 32; ++i) _RGAUGECODEREGIONBEGIN(i % 32);
  EXPECT_EQ(StackInx, 32);
  EXPECT_EQ(ActiveNodePtr.load(), &NodeArray[31]);
  w31::sim::ClearJournal();
  // The refused begin stops the timer before it shows its message, and pushes nothing.
  _RGAUGECODEREGIONBEGIN(5);
  EXPECT_EQ(Journal(),
            (std::vector<std::string>{"timeKillEvent(" + std::to_string(timer) + ")", "timeEndPeriod(1)", Overflow()}));
  EXPECT_EQ(TimerID, 0);
  EXPECT_EQ(StackInx, 32);
  EXPECT_EQ(ActiveNodePtr.load(), &NodeArray[31]);
  w31::sim::ClearJournal();
  _RGAUGECODEREGIONBEGIN(5);
  EXPECT_EQ(Journal(), std::vector<std::string>{Overflow()}) << "the same message again, no timer to stop";
  _RGAUGECODEREGIONEND();
  EXPECT_EQ(StackInx, 31) << "ends still unwind";
  EXPECT_EQ(ActiveNodePtr.load(), &NodeArray[30]);
  EXPECT_EQ(SkipTick, 0) << "an end clears the guard a stop left";
}

TEST_F(Profiler, EndWithNoOpenRegionUnderflowsAndStops) {
  _RGAUGESTARTPROFILING(10, 1);
  Tick(2);
  w31::sim::ClearJournal();
  _RGAUGECODEREGIONEND();
  // Killing the timer, ending the period and the message make three entries.
  ASSERT_EQ(Journal().size(), 3u);
  EXPECT_EQ(Journal()[2], Underflow());
  EXPECT_EQ(TimerID, 0);
  EXPECT_EQ(NodeArray[0].tickcount, 2u) << "the counts remain for the log";
}

TEST_F(Profiler, StartWithRegionsOpenEmptiesTheStack) {
  // These regions open before any run; the start discards them, so the end further down finds an
  // empty stack.
  _RGAUGECODEREGIONBEGIN(3);
  _RGAUGECODEREGIONBEGIN(4);
  _RGAUGESTARTPROFILING(10, 1);
  EXPECT_EQ(StackInx, 0);
  EXPECT_EQ(ActiveNodePtr.load(), &NodeArray[0]);
  w31::sim::ClearJournal();
  _RGAUGECODEREGIONEND();
  EXPECT_EQ(Journal().back(), Underflow());
}

TEST_F(Profiler, StartWhileRunningEndsTheOldTimerAndPeriodFirst) {
  _RGAUGESTARTPROFILING(10, 7);
  const uint16_t old = TimerID;
  w31::sim::ClearJournal();
  _RGAUGESTARTPROFILING(10, 9);
  // The old period of 7 must be ended before Granularity becomes 9, because timeEndPeriod has to
  // be given the value that was begun.
  EXPECT_EQ(Journal(),
            (std::vector<std::string>{"timeKillEvent(" + std::to_string(old) + ")", "timeEndPeriod(7)",
                                      "timeGetDevCaps(4)", "timeBeginPeriod(9)", "timeSetEvent(9, 0, 0x00000000, 1)"}));
  EXPECT_EQ(w31::sim::LiveTimers().size(), 1u);
}

TEST_F(Profiler, StartWhoseCapabilitiesQueryFailsReturnsOne) {
  _RGAUGESTARTPROFILING(3, 10);
  _RGAUGECODEREGIONBEGIN(2);
  Tick(4);
  w31::sim::FailNext("timeGetDevCaps");
  w31::sim::ClearJournal();
  EXPECT_EQ(_RGAUGESTARTPROFILING(50, 20), 1);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"timeKillEvent(1)", "timeEndPeriod(10)", "timeGetDevCaps(4)"}));
  EXPECT_EQ(TimerID, 0);
  EXPECT_EQ(SkipTick, 1);
  EXPECT_EQ(Granularity, 10u) << "period and budget keep their previous values";
  // The first run's 3 * 1000 / 10 = 300 less four ticks; the failed request for 50 seconds leaves
  // no trace here, though Duration and the stack are already cleared.
  EXPECT_EQ(MaxDuration, 296u);
  EXPECT_EQ(Duration, 0u);
  EXPECT_EQ(StackInx, 0);
  EXPECT_EQ(ActiveNodePtr.load(), &NodeArray[0]);
}

TEST_F(Profiler, StartWhoseTimerFailsEndsThePeriodAndReturnsOne) {
  w31::sim::FailNext("timeSetEvent");
  EXPECT_EQ(_RGAUGESTARTPROFILING(3, 10), 1) << "a run that can never count is a failed start";
  EXPECT_EQ(TimerID, 0);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"timeGetDevCaps(4)", "timeBeginPeriod(10)",
                                                 "timeSetEvent(10, 0, 0x00000000, 1)", "timeEndPeriod(10)"}));
  // A further end is refused, which shows that the failed start left no period open.
  EXPECT_EQ(timeEndPeriod(10), TIMERR_NOCANDO) << "begun once, ended once";
}

TEST_F(Profiler, StopWithNoTimerChangesNothing) {
  // Cleared by hand, so that a stop which set the guard without a timer would show.
  SkipTick = 0;
  _RGAUGESTOPPROFILING();
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(SkipTick, 0);
  _RGAUGESTARTPROFILING(3, 10);
  _RGAUGESTOPPROFILING();
  EXPECT_EQ(SkipTick, 1) << "a stop leaves the guard set";
  EXPECT_TRUE(w31::sim::LiveTimers().empty());
}

TEST_F(Profiler, CounterResetDuringARunLeavesItRunning) {
  _RGAUGESTARTPROFILING(10, 1);
  _RGAUGECODEREGIONBEGIN(6);
  Tick(5);
  _RGAUGERESETCOUNTERS();
  Tick(2);
  EXPECT_EQ(NodeArray[6].tickcount, 2u);
  EXPECT_EQ(ActualTicks, 2u);
  // Only the tick counts are cleared; Duration goes on from 5 to 7.
  EXPECT_EQ(Duration, 7u);
  EXPECT_NE(TimerID, 0);
  EXPECT_EQ(ActiveNodePtr.load(), &NodeArray[6]);
}

TEST_F(Profiler, TwoRunsAddTheirCountsWhileDurationShowsTheSecond) {
  _RGAUGESTARTPROFILING(10, 1);
  Tick(4);
  _RGAUGESTOPPROFILING();
  _RGAUGESTARTPROFILING(10, 1);
  Tick(3);
  // A start leaves node counts and ActualTicks alone, so 4 + 3 = 7, while Duration begins again at
  // 0.
  EXPECT_EQ(NodeArray[0].tickcount, 7u);
  EXPECT_EQ(ActualTicks, 7u);
  EXPECT_EQ(Duration, 3u);
}

TEST_F(Profiler, ResetLeavesOnlyTheRootNamedAndKeepsDuration) {
  static const char physics[] = "Physics";
  _RGAUGEASSIGNREGIONNAME(3, physics);
  // The root gets another name first, to show that the reset puts its own name back.
  _RGAUGEASSIGNREGIONNAME(0, physics);
  _RGAUGESTARTPROFILING(10, 5);
  _RGAUGECODEREGIONBEGIN(3);
  Tick(3);
  _RGAUGERESET();
  EXPECT_EQ(TimerID, 0);
  EXPECT_EQ(Granularity, 1u);
  EXPECT_EQ(Duration, 3u);
  // The budget survives the reset as it stood: 10 * 1000 / 5 = 2000, less three ticks.
  EXPECT_EQ(MaxDuration, 1997u);
  EXPECT_EQ(StackInx, 0);
  EXPECT_EQ(ActualTicks, 0u);
  EXPECT_EQ(ActiveNodePtr.load(), &NodeArray[0]);
  EXPECT_EQ(NodeArray[0].nameptr, RootNodeName);
  EXPECT_STREQ(RootNodeName, "Root Node");
  for (uint32_t n = 0; n < 32; ++n) {
    EXPECT_EQ(NodeArray[n].nodeID, n);
    EXPECT_EQ(NodeArray[n].tickcount, 0u);
    if (n) {
      EXPECT_EQ(NodeArray[n].nameptr, nullptr) << n;
    }
  }
}

TEST_F(Profiler, NamesAreKeptByReference) {
  // The tests compare addresses, not text: the table holds the caller's pointer, so the caller
  // must keep the string alive while it is assigned.
  char name[] = "Audio";
  _RGAUGEASSIGNREGIONNAME(9, name);
  EXPECT_EQ(NodeArray[9].nameptr, name);
  _RGAUGEASSIGNREGIONNAME(9, nullptr);
  EXPECT_EQ(NodeArray[9].nameptr, nullptr);
  // The last valid region is 31. Node 9 was cleared just above, so name must now be found nowhere.
  _RGAUGEASSIGNREGIONNAME(32, name);  // past the table: ignored, nothing written
  _RGAUGEASSIGNREGIONNAME(0xFFFF, name);
  for (const RegionNode& n : NodeArray) EXPECT_NE(n.nameptr, name);
  EXPECT_TRUE(Journal().empty()) << "naming touches no timer";
}

TEST_F(Profiler, UnloadStopsTheTimer) {
  _RGAUGESTARTPROFILING(10, 4);
  for (int16_t p : {WEP_FREE_DLL, WEP_SYSTEM_EXIT}) {
    w31::sim::ClearJournal();
    EXPECT_EQ(WEP(p), 1);
    // Starts again so that the next WEP call, including the one after the loop, has a timer to
    // stop.
    _RGAUGESTARTPROFILING(10, 4);
  }
  EXPECT_EQ(w31::sim::LiveTimers().size(), 1u);
  // A code other than the two above stops the timer as well and also returns 1.
  EXPECT_EQ(WEP(7), 1);
  EXPECT_TRUE(w31::sim::LiveTimers().empty());
}

}  // namespace
