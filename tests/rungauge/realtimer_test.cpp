// The profiler as a host sees it: the shared library, linked, on the real
// timer. Runs serially: it measures time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "w31/mmsystem.h"
#include "rungauge/rungauge.h"

namespace {

// Drives the exported profiler calls against wall-clock time and checks the shares, counts and
// refusals they give back. Spin burns a known time, mostly inside an open region, and the outcome
// is read either from a written log through Percent or from a copied RGAUGECOUNTS, whose node
// counts Sum adds up. The profiler's state is shared by the whole process, so the timed tests
// after the first call _RGAUGERESET before they go on. The two Library tests measure no time: one
// captures standard error around a region underflow, the other compares export lookups.
void Spin(std::chrono::milliseconds ms) {
  const auto until = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < until) {}
}

// Picks the three-digit figure behind a region's name, so " First [030%]: XXX" and its CRLF give
// 30. Without such a line it returns -1, which lies outside both callers' tolerances. The name
// enters the pattern unescaped, so it must hold no regex metacharacters.
int Percent(const std::string& log, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(" " + name + R"( \[(\d{3})%\]: X*\r\n)"))) return -1;
  return std::stoi(m[1]);
}

TEST(RealTimer, TwoRegionsOfAThreeToSevenRunAndAnExactBudget) {
  _RGAUGEASSIGNREGIONNAME(1, "First");
  _RGAUGEASSIGNREGIONNAME(2, "Second");
  ASSERT_EQ(_RGAUGESTARTPROFILING(2, 1), 0);  // 2000 ticks of 1 ms
  _RGAUGECODEREGIONBEGIN(1);
  Spin(std::chrono::milliseconds(600));
  _RGAUGECODEREGIONEND();
  _RGAUGECODEREGIONBEGIN(2);
  Spin(std::chrono::milliseconds(1400));
  _RGAUGECODEREGIONEND();
  Spin(std::chrono::milliseconds(150));  // the budget runs out meanwhile
  const std::string path = testing::TempDir() + "rungauge_real_" + std::to_string(::getpid()) + ".log";
  _RGAUGELOGRESULTS(path.c_str());
  std::ifstream f(path, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_NE(log.find("Profile Tick Granularity = 1ms\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Profile Duration = 2.00 seconds [2000 ticks]\r\n"), std::string::npos) << log;
  // 600 of the 2000 ticks are 30% and 1400 are 70%; two points either way absorb scheduling
  // jitter.
  EXPECT_NEAR(Percent(log, "First"), 30, 2) << log;
  EXPECT_NEAR(Percent(log, "Second"), 70, 2) << log;
}

// Includes node 0, the root, since ticks outside an open region count there and ActualTicks covers
// them too.
uint32_t Sum(const RGAUGECOUNTS& c) {
  uint32_t sum = 0;
  for (uint32_t t : c.tickcount) sum += t;
  return sum;
}

TEST(RealTimer, TwoReadOutsDuringARunShowItGoingOn) {
  // Static arrays, because nameptr is compared by address below, not by text.
  static const char load[] = "Load", compute[] = "Compute";
  _RGAUGERESET();
  _RGAUGEASSIGNREGIONNAME(1, load);
  _RGAUGEASSIGNREGIONNAME(2, compute);
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 1), 0);
  _RGAUGECODEREGIONBEGIN(1);
  Spin(std::chrono::milliseconds(200));
  _RGAUGECODEREGIONEND();
  RGAUGECOUNTS first, second;
  ASSERT_EQ(_RGAUGEREADCOUNTS(&first), 1);
  _RGAUGECODEREGIONBEGIN(2);
  Spin(std::chrono::milliseconds(300));
  // Taken before region 2 is closed, which is why the second copy must show a StackInx of 1.
  ASSERT_EQ(_RGAUGEREADCOUNTS(&second), 1);
  _RGAUGECODEREGIONEND();
  _RGAUGESTOPPROFILING();
  for (const RGAUGECOUNTS* c : {&first, &second}) {
    EXPECT_EQ(c->running, 1);
    EXPECT_EQ(c->Granularity, 1u);
    EXPECT_EQ(c->ActualTicks, Sum(*c));
    EXPECT_EQ(c->nameptr[1], load);
    EXPECT_EQ(c->nameptr[2], compute);
  }
  EXPECT_EQ(second.StackInx, 1);
  EXPECT_NEAR(first.Duration, 200, 30);
  EXPECT_NEAR(second.Duration, 500, 40);
  EXPECT_NEAR(first.tickcount[1], 200, 30);
  EXPECT_EQ(first.tickcount[2], 0u);
  // Region 1 was closed before the first copy, so its count must not move while region 2 runs.
  EXPECT_EQ(second.tickcount[1], first.tickcount[1]);
  EXPECT_NEAR(second.tickcount[2], 300, 30);
}

// Half a second of read-outs back to back on 1 ms ticks: hundreds of ticks
// fall while a copy is being made, and every copy still adds up.
TEST(RealTimer, EveryReadOutAddsUpWhileTicksArrive) {
  _RGAUGERESET();
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 1), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  uint64_t copies = 0, short_ = 0;
  uint32_t last = 0;
  RGAUGECOUNTS c;
  // Walks regions 1 to 31 and wraps, as 31 % 31 + 1 is 1, so the open node changes with each copy.
  for (uint16_t region = 1; std::chrono::steady_clock::now() < until; region = region % 31 + 1, ++copies) {
    _RGAUGECODEREGIONBEGIN(region);
    _RGAUGEREADCOUNTS(&c);
    _RGAUGECODEREGIONEND();
    // A tick let in halfway through a copy could raise the total without its node's count, or the
    // reverse.
    if (c.ActualTicks != Sum(c)) ++short_;
    last = c.Duration;
  }
  _RGAUGESTOPPROFILING();
  EXPECT_EQ(short_, 0u) << "of " << copies << " copies";
  // More than 10000 copies in 500 ms means under 50 microseconds for each pass on average.
  EXPECT_GT(copies, 10000u);
  // Duration close to 500 shows that the constant copying did not cost the run its ticks.
  EXPECT_NEAR(last, 500, 50);
}

// Starts at -1, which is neither result of a start, so a callback that never ran fails the check
// for 1.
volatile int16_t StartResult = -1;
void StartAtInterruptTime(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t) {
  StartResult = _RGAUGESTARTPROFILING(1, 1);
}

TEST(RealTimer, AStartAtInterruptTimeIsRefused) {
  _RGAUGERESET();
  const uint16_t id = timeSetEvent(5, 0, &StartAtInterruptTime, 0, TIME_ONESHOT);
  ASSERT_NE(id, 0);
  // Twenty times the 5 ms delay, so that the one-shot has fired before its result is read.
  Spin(std::chrono::milliseconds(100));
  timeKillEvent(id);
  EXPECT_EQ(StartResult, 1);
  RGAUGECOUNTS c;
  _RGAUGEREADCOUNTS(&c);
  EXPECT_EQ(c.running, 0) << "no run was started from the callback";
}

// Without a display the stack fault's message box is one line on standard
// error, and the call goes on at once.
TEST(Library, AStackFaultWithoutADisplayWritesOneLine) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // Empties what stderr still holds into the old descriptor, so that it cannot land in the
  // captured text.
  std::fflush(stderr);
  const std::string path = testing::TempDir() + "rungauge_stderr_" + std::to_string(::getpid());
  const int saved = ::dup(2);
  FILE* capture = std::fopen(path.c_str(), "w+");
  ::dup2(::fileno(capture), 2);
  _RGAUGECODEREGIONEND();  // nothing open: underflow
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(capture);
  std::ifstream f(path);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_EQ(text, "Run Gauge: Code Region Stack Underflow: Profiling Terminated\n");
}

TEST(Library, ExportsByOrdinalAreTheDynamicSymbols) {
  const HMODULE h = GetModuleHandle("RUNGAUGE");
  ASSERT_NE(h, 0) << "linked: registered at load";
  const char* names[] = {"WEP",
                         "_RGAUGESTOPPROFILING",
                         "RGAUGETICK",
                         "_RGAUGECODEREGIONBEGIN",
                         "_RGAUGECODEREGIONEND",
                         "_RGAUGESTARTPROFILING",
                         "_RGAUGELOGRESULTS",
                         "_RGAUGEASSIGNREGIONNAME",
                         "_RGAUGERESETCOUNTERS",
                         "_RGAUGERESET",
                         "LIBMAIN",
                         "_RGAUGEREADCOUNTS",
                         "_RGAUGEREADPATHS"};
  // Ordinals count from 1 and the array from 0, so ordinal 1 is names[0], WEP, and ordinal 13 is
  // names[12].
  for (uint16_t ordinal = 1; ordinal <= 13; ++ordinal) {
    void* sym = ::dlsym(RTLD_DEFAULT, names[ordinal - 1]);
    ASSERT_NE(sym, nullptr) << names[ordinal - 1];
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, MAKEINTRESOURCE(ordinal))), sym) << ordinal;
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, names[ordinal - 1])), sym) << ordinal;
  }
  // One past the last ordinal must find nothing.
  EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCE(14)), nullptr);
}

}  // namespace
