// The profiler's hot paths against empty calls through the same linkage, the
// tick's CPU cost on the real timer, a catch-up's cost per period made up,
// and the real timer's period jitter.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "w31/interrupt.h"
#include "w31/mmsystem.h"
#include "rungauge/rungauge.h"

extern "C" void EMPTYBEGIN(uint16_t);
extern "C" void EMPTYEND(void);
extern "C" void EMPTYTICK(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t);

namespace {

void BM_EmptyCallPair(benchmark::State& state) {
  for (auto _ : state) {
    EMPTYBEGIN(3);
    EMPTYEND();
  }
}
BENCHMARK(BM_EmptyCallPair);

void BM_BeginEndPair(benchmark::State& state) {
  for (auto _ : state) {
    _RGAUGECODEREGIONBEGIN(3);
    _RGAUGECODEREGIONEND();
  }
}
BENCHMARK(BM_BeginEndPair);

// One read-out of the counts, the live view a host takes every frame, on a
// run that counts (the timer simulated, so no tick lands in the figure).
void BM_ReadCounts(benchmark::State& state) {
  w31::mm::SelectTimerDriver("sim");
  _RGAUGESTARTPROFILING(4294967, 1);
  RGAUGECOUNTS counts;
  for (auto _ : state) {
    _RGAUGEREADCOUNTS(&counts);
    benchmark::DoNotOptimize(counts);
  }
  _RGAUGESTOPPROFILING();
  w31::mm::SelectTimerDriver("posix");
}
BENCHMARK(BM_ReadCounts);

// The same read-out into a buffer at each 8-byte step of a 32-byte window
// (the argument: its offset from a 64-byte line). A host's buffer is only as
// aligned as its type asks, 8 bytes, and a 32-byte store that crosses a
// 32-byte boundary costs more than one that does not.
void BM_ReadCountsAt(benchmark::State& state) {
  w31::mm::SelectTimerDriver("sim");
  _RGAUGESTARTPROFILING(4294967, 1);
  alignas(64) static unsigned char buffer[sizeof(RGAUGECOUNTS) + 64];
  auto* counts = reinterpret_cast<RGAUGECOUNTS*>(buffer + state.range(0));
  for (auto _ : state) {
    _RGAUGEREADCOUNTS(counts);
    benchmark::DoNotOptimize(counts);
    benchmark::ClobberMemory();
  }
  _RGAUGESTOPPROFILING();
  w31::mm::SelectTimerDriver("posix");
}
BENCHMARK(BM_ReadCountsAt)->Arg(8)->Arg(16)->Arg(24)->Arg(32);

// Beside the read-out, its floor: libc's memcpy of the same 400 bytes
// between two buffers on 64-byte lines, called through a pointer so that it
// is not inlined. bench/bench_readout.sh compares the two like for like, at
// each width of copy, from the same table into the same buffer.
void BM_Memcpy400(benchmark::State& state) {
  alignas(64) static RGAUGECOUNTS table{}, counts{};
  void* (*volatile pointer)(void*, const void*, size_t) = &std::memcpy;
  const auto copy = pointer;
  for (auto _ : state) {
    copy(&counts, &table, sizeof counts);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy400);

// The paths' read-out, on a run whose paths are w31-host's.
void BM_ReadPaths(benchmark::State& state) {
  w31::mm::SelectTimerDriver("sim");
  _RGAUGESTARTPROFILING(4294967, 1);
  for (uint16_t r : {7, 6, 4, 5}) {
    _RGAUGECODEREGIONBEGIN(1);
    if (r == 4 || r == 5) _RGAUGECODEREGIONBEGIN(3);
    _RGAUGECODEREGIONBEGIN(r);
    RGAUGETICK(1, 0, 0, 0, 0);
    _RGAUGECODEREGIONEND();
    if (r == 4 || r == 5) _RGAUGECODEREGIONEND();
    _RGAUGECODEREGIONEND();
  }
  static RGAUGEPATHS paths;
  paths.size = sizeof paths;
  for (auto _ : state) {
    _RGAUGEREADPATHS(&paths);
    benchmark::ClobberMemory();
  }
  state.counters["paths"] = paths.npaths;
  _RGAUGESTOPPROFILING();
  w31::mm::SelectTimerDriver("posix");
}
BENCHMARK(BM_ReadPaths);

void BM_EmptyCall(benchmark::State& state) {
  for (auto _ : state) EMPTYTICK(1, 0, 0, 0, 0);
}
BENCHMARK(BM_EmptyCall);

// Counting: a budget that outlasts the benchmark, the timer simulated so the
// only ticks are ours.
void BM_Tick(benchmark::State& state) {
  w31::mm::SelectTimerDriver("sim");
  _RGAUGESTARTPROFILING(4294967, 1);
  _RGAUGECODEREGIONBEGIN(5);
  for (auto _ : state) RGAUGETICK(1, 0, 0, 0, 0);
  _RGAUGECODEREGIONEND();
  _RGAUGESTOPPROFILING();
  w31::mm::SelectTimerDriver("posix");
}
BENCHMARK(BM_Tick);

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// A fixed amount of work; returns how long it took this thread, in CPU time.
double Work() {
  const double t0 = ThreadCpuSeconds();
  volatile uint64_t x = 1;
  for (uint64_t i = 0; i < 300'000'000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  return ThreadCpuSeconds() - t0;
}

// The share of a run's CPU time that a cost took: the median over five
// pairs of runs, each pair one run without and one with it, back to back, so
// a slow spell of a shared machine falls on one pair, not on the figure. The
// spread of the five shares goes beside it: where it is wider than the
// share, the cost is under this machine's noise.
template <class Plain, class Loaded>
void CpuShare(benchmark::State& state, Plain plain, Loaded loaded) {
  for (auto _ : state) {
    std::vector<double> share;
    double work = 0;
    for (int r = 0; r < 5; ++r) {
      const double a = plain(), b = loaded();
      share.push_back(100.0 * (b - a) / b);
      work += a / 5;
    }
    std::sort(share.begin(), share.end());
    state.counters["cpu_share_percent"] = share[2];
    state.counters["spread_percent"] = share[4] - share[0];
    state.counters["work_s"] = work;
  }
}

// What the real timer's ticks at 1 ms cost a busy host: the same work with
// and without a run.
void BM_TickCpuShareAt1ms(benchmark::State& state) {
  if (_RGAUGESTARTPROFILING(60, 1) != 0) {
    state.SkipWithError(("no timer for the profiler: " + w31::mm::LastTimerError()).c_str());
    return;
  }
  _RGAUGESTOPPROFILING();
  CpuShare(state, Work, [] {
    _RGAUGESTARTPROFILING(60, 1);
    _RGAUGECODEREGIONBEGIN(2);
    const double t = Work();
    _RGAUGECODEREGIONEND();
    _RGAUGESTOPPROFILING();
    return t;
  });
}
BENCHMARK(BM_TickCpuShareAt1ms)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor under the figure above: the same work under a bare 1 ms
// interval timer whose signal handler does nothing. What this costs is the
// kernel's (and a virtual machine's) price of a thousand interrupts a second.
void OnAlarm(int) {}
void BM_BareSignalCpuShareAt1ms(benchmark::State& state) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = OnAlarm;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, &old);
  CpuShare(state, Work, [] {
    itimerval every{{0, 1000}, {0, 1000}}, off{};
    setitimer(ITIMER_REAL, &every, nullptr);
    const double t = Work();
    setitimer(ITIMER_REAL, &off, nullptr);
    return t;
  });
  sigaction(SIGALRM, &old, nullptr);
}
BENCHMARK(BM_BareSignalCpuShareAt1ms)->Iterations(1)->Unit(benchmark::kMillisecond);

// A catch-up: the thread held 200 ms with interrupts off (as a long system
// call or a busy processor holds it), then the periods it missed, about 200
// ticks, run back to back when the hold ends. The figure is that end's time
// per period made up: what a late signal costs a host that counts them all.
void BM_CatchUpAfterAHold(benchmark::State& state) {
  if (_RGAUGESTARTPROFILING(60, 1) != 0) {
    state.SkipWithError(("no timer for the profiler: " + w31::mm::LastTimerError()).c_str());
    return;
  }
  _RGAUGECODEREGIONBEGIN(2);
  double ns = 0, periods = 0;
  for (auto _ : state) {
    RGAUGECOUNTS before, after;
    _RGAUGEREADCOUNTS(&before);
    std::chrono::steady_clock::time_point from;
    {
      w31::irq::Disable cli;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      _RGAUGEREADCOUNTS(&after);
      if (after.Duration != before.Duration) state.SkipWithError("a tick ran while interrupts were off");
      from = std::chrono::steady_clock::now();
    }
    const double took = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - from).count();
    _RGAUGEREADCOUNTS(&after);
    ns += took;
    periods += after.Duration - before.Duration;
    state.SetIterationTime(took * 1e-9);
  }
  _RGAUGECODEREGIONEND();
  _RGAUGESTOPPROFILING();
  state.counters["periods"] = periods / static_cast<double>(state.iterations());
  state.counters["ns_per_period"] = periods ? ns / periods : 0;
}
BENCHMARK(BM_CatchUpAfterAHold)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same for a host that sleeps between the ticks: each tick then wakes the
// thread, and the waking, not the tick, is what costs.
void BM_TickCpuShareAt1msIdleHost(benchmark::State& state) {
  for (auto _ : state) {
    _RGAUGESTARTPROFILING(60, 1);
    const double cpu0 = ThreadCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = ThreadCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    _RGAUGESTOPPROFILING();
    state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_TickCpuShareAt1msIdleHost)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr size_t kStamps = 3000;
timespec g_stamps[kStamps];
volatile size_t g_nstamps = 0;

void Stamp(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t) {
  const size_t n = g_nstamps;
  if (n < kStamps) {
    clock_gettime(CLOCK_MONOTONIC, &g_stamps[n]);
    g_nstamps = n + 1;
  }
}

// Intervals between the real timer's calls at 1 ms, as deviation from 1 ms.
// The wait for the ticks is bounded: ten times the time they take.
void BM_TimerJitterAt1ms(benchmark::State& state) {
  for (auto _ : state) {
    g_nstamps = 0;
    timeBeginPeriod(1);
    const uint16_t id = timeSetEvent(1, 0, &Stamp, 0, TIME_PERIODIC);
    if (id == 0) {
      timeEndPeriod(1);
      state.SkipWithError(("no timer: " + w31::mm::LastTimerError()).c_str());
      return;
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 * kStamps);
    while (g_nstamps < kStamps && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    timeKillEvent(id);
    timeEndPeriod(1);
    if (g_nstamps < kStamps) {
      const std::string why = "only " + std::to_string(g_nstamps) + " of " + std::to_string(kStamps) +
                              " ticks came in " + std::to_string(10 * kStamps / 1000) + " s";
      state.SkipWithError(why.c_str());
      return;
    }
    std::vector<double> dev;
    for (size_t i = 1; i < kStamps; ++i) {
      const double us =
          (g_stamps[i].tv_sec - g_stamps[i - 1].tv_sec) * 1e6 + (g_stamps[i].tv_nsec - g_stamps[i - 1].tv_nsec) * 1e-3;
      dev.push_back(std::fabs(us - 1000.0));
    }
    std::sort(dev.begin(), dev.end());
    state.counters["jitter_p50_us"] = dev[dev.size() / 2];
    state.counters["jitter_p99_us"] = dev[dev.size() * 99 / 100];
    state.counters["jitter_max_us"] = dev.back();
  }
}
BENCHMARK(BM_TimerJitterAt1ms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
