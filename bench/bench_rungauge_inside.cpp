// The profiler from inside, built from the library's own objects and
// globals: the tick with its paths against the tick as it was before them,
// which charged the current node alone, and the read-outs by each copy this
// processor runs against libc's memcpy of the same bytes, each called
// through a pointer the compiler cannot see through, in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "w31/mmsystem.h"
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

// ---------------------------------------------------------------- read-out

using Read_t = int16_t (*)(RGAUGECOUNTS*);
Read_t volatile g_read = &_RGAUGEREADCOUNTS;
using ReadPaths_t = int16_t (*)(RGAUGEPATHS*);
ReadPaths_t volatile g_readPaths = &_RGAUGEREADPATHS;
using Copy_t = void* (*)(void*, const void*, size_t);
Copy_t volatile g_memcpy = &std::memcpy;

// The host's record: a buffer of its own, on a 64-byte line or 8 bytes
// into one (as aligned as its type asks). Both copies below write the same
// buffer from the same table, the mirror, so that neither gains from where
// its bytes lie (a load and a store 4 KB apart cost more).
alignas(64) unsigned char g_buffer[sizeof(RGAUGECOUNTS) + 128];
RGAUGECOUNTS* Buffer(int64_t offset) { return reinterpret_cast<RGAUGECOUNTS*>(g_buffer + 64 + offset); }

// The floor: libc's memcpy of the record's 400 bytes, through a pointer.
void BM_Memcpy400(benchmark::State& state) {
  RGAUGECOUNTS* const to = Buffer(state.range(0));
  const Copy_t copy = g_memcpy;
  for (auto _ : state) {
    copy(to, &CountsMirror, sizeof *to);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy400)->Arg(0)->Arg(8);

// The read-out by the copy given, on a run that counts, with names.
void BM_ReadCountsBy(benchmark::State& state) {
  const auto path = static_cast<uint8_t>(state.range(0));
  if (!CopyPathSupported(path)) return state.SkipWithError("this processor has no such copy");
  Run run(3);
  const uint8_t loaded = CopyPath;
  CopyPath = path;
  RGAUGECOUNTS* const to = Buffer(state.range(1));
  const Read_t read = g_read;
  for (auto _ : state) {
    read(to);
    benchmark::ClobberMemory();
  }
  CopyPath = loaded;
  state.SetLabel(path == COPY_PLAIN ? "plain" : path == COPY_AVX2 ? "avx2" : "avx512");
}
BENCHMARK(BM_ReadCountsBy)->ArgsProduct({benchmark::CreateDenseRange(0, COPY_PATHS - 1, 1), {0, 8}});

// The paths' read-out beside it: w31-host's eight paths, and a full table.
void BM_ReadPaths(benchmark::State& state) {
  Run run(0);
  for (int p = 0; p < state.range(0); ++p) {
    _RGAUGECODEREGIONBEGIN(static_cast<uint16_t>(1 + p % 8));
    _RGAUGECODEREGIONBEGIN(static_cast<uint16_t>(9 + p / 8 % 8));
    _RGAUGECODEREGIONBEGIN(static_cast<uint16_t>(17 + p / 64));
    RGAUGETICK(1, 0, 0, 0, 0);
    for (int k = 0; k < 3; ++k) _RGAUGECODEREGIONEND();
  }
  static RGAUGEPATHS to;
  to.size = sizeof to;
  const ReadPaths_t read = g_readPaths;
  for (auto _ : state) {
    read(&to);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
  }
  state.counters["paths"] = to.npaths;
}
BENCHMARK(BM_ReadPaths)->Arg(2)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
