// The live read-out on the simulated timer: what a copy holds during a run
// and after it, by each of the copies this processor runs, that taking one
// disturbs nothing, and the start's refusals where it would otherwise wait
// on the timer's lock for ever.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/hooks_internal.h"
#include "rungauge/fixture.h"
#include "support/scratch.h"

namespace {

using namespace rungauge_test;

RGAUGECOUNTS ReadOut() {
  RGAUGECOUNTS c;
  std::memset(&c, 0xA5, sizeof c);  // so that a field left unwritten shows
  EXPECT_EQ(_RGAUGEREADCOUNTS(&c), 1);
  return c;
}

uint32_t Sum(const RGAUGECOUNTS& c) {
  uint32_t sum = 0;
  for (uint32_t t : c.tickcount) sum += t;
  return sum;
}

// Each read-out test runs once for each copy of the counts, the one chosen
// at load put back after it.
class ReadOutBy : public Profiler, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void SetUp() override {
    Profiler::SetUp();
    if (!CopyPathSupported(GetParam())) GTEST_SKIP() << "this processor has no such copy";
    CopyPath = GetParam();
  }
  void TearDown() override {
    CopyPath = loaded_;
    Profiler::TearDown();
  }

 private:
  const uint8_t loaded_ = CopyPath;
};
INSTANTIATE_TEST_SUITE_P(EachCopy, ReadOutBy, ::testing::Values(COPY_PLAIN, COPY_AVX2, COPY_AVX512),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param == COPY_AVX512 ? "Avx512"
                                              : info.param == COPY_AVX2 ? "Avx2"
                                                                        : "Plain");
                         });

TEST_F(Profiler, ANullReadOutReturnsZero) { EXPECT_EQ(_RGAUGEREADCOUNTS(nullptr), 0); }

TEST_P(ReadOutBy, AReadOutDuringARunCopiesTheCountsAndDisturbsNothing) {
  static const char physics[] = "Physics", render[] = "Render";
  _RGAUGEASSIGNREGIONNAME(2, physics);
  _RGAUGEASSIGNREGIONNAME(7, render);
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 4), 0);
  Tick(3);
  _RGAUGECODEREGIONBEGIN(2);
  Tick(5);
  _RGAUGECODEREGIONBEGIN(7);
  Tick(2);
  w31::sim::ClearJournal();

  const RGAUGECOUNTS first = ReadOut();
  EXPECT_TRUE(Journal().empty()) << "no platform call";
  EXPECT_EQ(first.running, 1);
  EXPECT_EQ(first.StackInx, 2);
  EXPECT_EQ(first.Granularity, 4u);
  EXPECT_EQ(first.Duration, 10u);
  EXPECT_EQ(first.ActualTicks, 10u);
  EXPECT_EQ(Sum(first), first.ActualTicks);
  EXPECT_EQ(first.tickcount[0], 3u);
  EXPECT_EQ(first.tickcount[2], 5u);
  EXPECT_EQ(first.tickcount[7], 2u);
  EXPECT_EQ(first.nameptr[0], RootNodeName);
  EXPECT_EQ(first.nameptr[2], physics) << "the host's own string, not a copy";
  EXPECT_EQ(first.nameptr[7], render);
  EXPECT_EQ(first.nameptr[3], nullptr);
  EXPECT_EQ(SkipTick, 0) << "the guard is given back";
  EXPECT_EQ(ActiveNodePtr.load(), &NodeArray[7]);

  Tick(4);  // the run goes on where it was
  _RGAUGECODEREGIONEND();
  _RGAUGECODEREGIONEND();
  const RGAUGECOUNTS second = ReadOut();
  EXPECT_EQ(second.Duration, 14u);
  EXPECT_EQ(second.tickcount[7], 6u);
  EXPECT_EQ(second.ActualTicks, Sum(second));
  EXPECT_EQ(second.StackInx, 0);
}

// Every node with a count and a name of its own, so that a node copied into
// its neighbour's place, or a group of nodes left out, shows.
TEST_P(ReadOutBy, EveryNodesCountAndNameLandAtItsOwnIndex) {
  static char names[kNodes][4];
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 1), 0);
  for (uint16_t n = 0; n < kNodes; ++n) {
    std::snprintf(names[n], sizeof names[n], "%u", static_cast<unsigned>(n));
    _RGAUGEASSIGNREGIONNAME(n, names[n]);
    _RGAUGECODEREGIONBEGIN(n);
    Tick(n + 1);
    _RGAUGECODEREGIONEND();
  }
  const RGAUGECOUNTS c = ReadOut();
  for (uint16_t n = 0; n < kNodes; ++n) {
    EXPECT_EQ(c.tickcount[n], n + 1u) << "node " << n;
    EXPECT_EQ(c.nameptr[n], names[n]) << "node " << n;
  }
  EXPECT_EQ(c.ActualTicks, 528u);  // 1 + 2 + ... + 32
  EXPECT_EQ(Sum(c), c.ActualTicks);
  EXPECT_EQ(c.Duration, 528u);
}

// The copy writes its 400 bytes and not one beside them, wherever the host
// puts it: at each 8-byte step of a 32-byte line, in a buffer filled with a
// mark.
TEST_P(ReadOutBy, ACopyWritesItsOwnBytesOnlyWhereverItLies) {
  static const char name[] = "Edge";
  _RGAUGEASSIGNREGIONNAME(31, name);
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 1), 0);
  _RGAUGECODEREGIONBEGIN(31);
  Tick(9);
  alignas(32) unsigned char buffer[sizeof(RGAUGECOUNTS) + 128];
  for (size_t at : {32, 40, 48, 56}) {
    std::memset(buffer, 0x5A, sizeof buffer);
    auto* c = reinterpret_cast<RGAUGECOUNTS*>(buffer + at);
    ASSERT_EQ(_RGAUGEREADCOUNTS(c), 1);
    EXPECT_EQ(c->tickcount[31], 9u) << "at " << at;
    EXPECT_EQ(c->nameptr[31], name) << "at " << at;
    EXPECT_EQ(c->nameptr[30], nullptr) << "at " << at;
    for (size_t k = 0; k < sizeof buffer; ++k) {
      if (k >= at && k < at + sizeof(RGAUGECOUNTS)) continue;
      ASSERT_EQ(buffer[k], 0x5A) << "byte " << k << " of the buffer, the copy at " << at;
    }
  }
}

// The record as it should be, built field by field from the globals.
RGAUGECOUNTS Reference() {
  RGAUGECOUNTS r;
  std::memset(&r, 0, sizeof r);
  for (uint16_t n = 0; n < kNodes; ++n) {
    r.tickcount[n] = NodeArray[n].tickcount;
    r.nameptr[n] = NodeArray[n].nameptr;
  }
  r.Duration = Duration;
  r.ActualTicks = ActualTicks;
  r.Granularity = Granularity;
  r.running = TimerID != 0 ? 1 : 0;
  r.StackInx = StackInx;
  return r;
}

// Every byte of the copy against the reference, with the copy at each 8-byte
// step of a 64-byte line, each node's count, name and ID a pattern of its
// own (an ID or a neighbour's field copied in its place shows), and the
// buffer's bytes around it left as they were.
TEST_P(ReadOutBy, ACopyAtEachAlignmentMatchesTheTableByteForByte) {
  static char names[kNodes][4];
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 5), 0);
  _RGAUGECODEREGIONBEGIN(4);
  _RGAUGECODEREGIONBEGIN(9);
  _RGAUGECODEREGIONBEGIN(30);
  Tick(7);
  uint32_t sum = 0;
  for (uint16_t n = 0; n < kNodes; ++n) {
    std::snprintf(names[n], sizeof names[n], "%u", static_cast<unsigned>(n));
    _RGAUGEASSIGNREGIONNAME(n, n % 5 == 3 ? nullptr : names[n]);
    // The counts as the tick leaves them, in the table and in its mirror.
    NodeArray[n].tickcount = CountsMirror.tickcount[n] = 0x01010101u * n + 0x10000u;
    NodeArray[n].nodeID = 0xEE000000u + n;
    sum += NodeArray[n].tickcount;
  }
  ActualTicks = sum;
  const RGAUGECOUNTS want = Reference();

  alignas(64) unsigned char buffer[sizeof(RGAUGECOUNTS) + 128];
  for (size_t at = 64; at < 128; at += 8) {
    std::memset(buffer, 0x5A, sizeof buffer);
    ASSERT_EQ(_RGAUGEREADCOUNTS(reinterpret_cast<RGAUGECOUNTS*>(buffer + at)), 1);
    RGAUGECOUNTS got;
    std::memcpy(&got, buffer + at, sizeof got);
    const std::string where = "the copy " + std::to_string(at % 64) + " bytes into a line";
    for (uint16_t n = 0; n < kNodes; ++n) {
      EXPECT_EQ(got.tickcount[n], want.tickcount[n]) << "node " << n << ", " << where;
      EXPECT_EQ(got.nameptr[n], want.nameptr[n]) << "node " << n << ", " << where;
    }
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << where;
    EXPECT_EQ(got.Duration, 7u);
    EXPECT_EQ(got.Granularity, 5u);
    EXPECT_EQ(got.StackInx, 3);
    EXPECT_EQ(got.running, 1);
    for (size_t k = 0; k < sizeof buffer; ++k) {
      if (k >= at && k < at + sizeof(RGAUGECOUNTS)) continue;
      ASSERT_EQ(buffer[k], 0x5A) << "byte " << k << " of the buffer, the copy at " << at;
    }
  }
}

TEST_P(ReadOutBy, AReadOutLeavesAGuardThatWasSetSet) {
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 1), 0);
  _RGAUGESTOPPROFILING();  // leaves SkipTick at 1
  ASSERT_EQ(SkipTick, 1);
  ReadOut();
  EXPECT_EQ(SkipTick, 1);
}

TEST_P(ReadOutBy, ACopyAfterTheLogHoldsTheLogsFigures) {
  static const char update[] = "Update";
  _RGAUGEASSIGNREGIONNAME(3, update);
  ASSERT_EQ(_RGAUGESTARTPROFILING(1, 10), 0);  // a budget of 100 ticks
  Tick(30);
  _RGAUGECODEREGIONBEGIN(3);
  Tick(90);  // 20 of these fall past the budget
  const testing_support::ScratchDir dir("rungauge_");
  const std::string path = dir.path + "/run.log";
  _RGAUGELOGRESULTS(path.c_str());
  const std::string log = ReadFile(path);
  const RGAUGECOUNTS c = ReadOut();
  EXPECT_EQ(c.running, 0);
  EXPECT_EQ(c.Duration, 100u);
  EXPECT_EQ(c.ActualTicks, 100u);
  EXPECT_NE(log.find("Profile Duration = 1.00 seconds [100 ticks]\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("#00        Root Node [030%]"), std::string::npos) << log;
  EXPECT_NE(log.find("#03           Update [070%]"), std::string::npos) << log;
  EXPECT_EQ(c.tickcount[0], 30u);
  EXPECT_EQ(c.tickcount[3], 70u);
}

// A signal handler of the host's that interrupts start while it holds the
// timer's lock, and calls start and stop itself.
int16_t NestedStart = -1;
void StartFromHandler(int) {
  NestedStart = _RGAUGESTARTPROFILING(5, 1);
  _RGAUGESTOPPROFILING();
}
bool RaiseInsideTheTimersCall(const char* call) {
  if (std::string(call) == "timeGetDevCaps") ::raise(SIGUSR1);
  return false;
}

TEST_F(Profiler, AStartFromASignalHandlerInsideAnotherStartIsRefused) {
  struct sigaction act = {}, old = {};
  act.sa_handler = &StartFromHandler;
  ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
  const w31::fault::Hook sim = w31::fault::detail::g_hook.load();
  w31::fault::SetHook(&RaiseInsideTheTimersCall);
  const int16_t outer = _RGAUGESTARTPROFILING(2, 1);
  w31::fault::SetHook(sim);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(NestedStart, 1) << "refused, not a wait on the lock";
  EXPECT_EQ(outer, 0);
  EXPECT_NE(TimerID, 0) << "the outer start's run is left running";
  EXPECT_EQ(w31::sim::LiveTimers().size(), 1u);
  EXPECT_EQ(MaxDuration, 2000u);
}

}  // namespace
