// The tick with its paths against the tick as it was before them, which
// charged the current node alone: both built from the library's own objects
// and globals, each called through a pointer the compiler cannot see
// through, in the same run.
#include <benchmark/benchmark.h>

#include "mmsystem/mmsystem.h"
#include "rungauge/rungauge_internal.h"

namespace {

// The tick before the paths, step for step.
__attribute__((noinline)) void CountsOnlyTick(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t) {
  constexpr auto relaxed = std::memory_order_relaxed;
  const uint32_t left = MaxDuration.load(relaxed);
  if (left == 0) return;
  MaxDuration.store(left - 1, relaxed);
  Duration.store(Duration.load(relaxed) + 1, relaxed);
  if (SkipTick.load(std::memory_order_acquire)) return;
  RegionNode* node = ActiveNodePtr.load(std::memory_order_acquire);
  if (!node) return;
  std::atomic_ref<uint32_t> count(node->tickcount);
  count.store(count.load(relaxed) + 1, relaxed);
  ActualTicks.store(ActualTicks.load(relaxed) + 1, relaxed);
}

using Tick_t = void (*)(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t);
Tick_t volatile g_countsOnly = &CountsOnlyTick;
Tick_t volatile g_withPaths = &RGAUGETICK;

// A run on the simulated timer (only our ticks), depth regions open.
struct Run {
  explicit Run(int depth) : depth_(depth) {
    w31::mm::SelectTimerDriver("sim");
    LIBMAIN(0, 0, 0, LPSTR{});
    _RGAUGESTARTPROFILING(4294967, 1);
    for (int k = 0; k < depth; ++k) _RGAUGECODEREGIONBEGIN(static_cast<uint16_t>(1 + k % 31));
  }
  ~Run() {
    for (int k = 0; k < depth_; ++k) _RGAUGECODEREGIONEND();
    _RGAUGESTOPPROFILING();
  }
  int depth_;
};

// A tick with the stack unchanged since the last: the steady state.
void BM_Tick(benchmark::State& state, Tick_t volatile* tick) {
  Run run(static_cast<int>(state.range(0)));
  const Tick_t t = *tick;
  for (auto _ : state) t(1, 0, 0, 0, 0);
}
BENCHMARK_CAPTURE(BM_Tick, CountsOnly, &g_countsOnly)->Arg(3)->Arg(12);
BENCHMARK_CAPTURE(BM_Tick, WithPaths, &g_withPaths)->Arg(3)->Arg(12);

// A begin, a tick, an end: the tick after a begin finds its level's path,
// once for each begin that a tick falls in.
void BM_BeginTickEnd(benchmark::State& state, Tick_t volatile* tick) {
  Run run(static_cast<int>(state.range(0)));
  const Tick_t t = *tick;
  for (auto _ : state) {
    _RGAUGECODEREGIONBEGIN(5);
    t(1, 0, 0, 0, 0);
    _RGAUGECODEREGIONEND();
  }
}
BENCHMARK_CAPTURE(BM_BeginTickEnd, CountsOnly, &g_countsOnly)->Arg(3)->Arg(12);
BENCHMARK_CAPTURE(BM_BeginTickEnd, WithPaths, &g_withPaths)->Arg(3)->Arg(12);

}  // namespace

BENCHMARK_MAIN();
