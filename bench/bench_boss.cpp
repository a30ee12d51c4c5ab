// LoadBossBitmap on a 640 x 480 and a 4096 x 4096 picture against what any
// loader must do at least: a fresh zeroed allocation (calloc) and one fread of
// the same file into it; and against the fread alone into a ready buffer (the
// floor). BM_LoaderOverCallocFread times the loader and calloc + fread in
// turn, in the same iterations, and gives their ratio. (The program's time
// from start to first paint is bench_first_paint's, on Xvfb.)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "backends/sim/sim_internal.h"
#include "tests/support/bmp.h"
#include "boss/boss_internal.h"
#include "w31/mmsystem.h"
#include "stats.h"

namespace {

namespace fs = std::filesystem;

fs::path Dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("bench_boss_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

fs::path Picture(int w, int h) {
  const fs::path p = Dir() / (std::to_string(w) + "x" + std::to_string(h)) / "BOSS.BMP";
  if (fs::exists(p)) return p;
  fs::create_directories(p.parent_path());
  testing_support::Bmp b;
  b.width = w;
  b.height = h;
  testing_support::WriteFile(p.string(), b.Bytes());
  return p;
}

// Each benchmark at the screen's size and at a large picture, in
// microseconds, with the least of its repetitions.
void BothSizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480})->Args({4096, 4096})->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", LeastOf);
}

void BM_LoadBossBitmap(benchmark::State& state) {
  const fs::path p = Picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const fs::path old = fs::current_path();
  fs::current_path(p.parent_path());
  w31::mm::SetSearchDirectories({""});
  BITMAPINFOHEADER header;
  RGBQUAD colours[256];
  for (auto _ : state) {
    const FarPtr<uint8_t> buffer = LoadBossBitmap(&header, colours);
    benchmark::DoNotOptimize(buffer);
    FreeBossBitmap(buffer);
  }
  w31::mm::SetSearchDirectories({});
  fs::current_path(old);
}
BENCHMARK(BM_LoadBossBitmap)->Apply(BothSizes);

void BM_FreadFloor(benchmark::State& state) {
  const fs::path p = Picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const size_t size = fs::file_size(p);
  std::vector<uint8_t> buffer(size);
  for (auto _ : state) {
    FILE* f = std::fopen(p.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(buffer.data(), 1, size, f));
    std::fclose(f);
  }
}
BENCHMARK(BM_FreadFloor)->Apply(BothSizes);

// What any loader must do: a fresh zeroed buffer, and the file read into it.
void CallocFread(const fs::path& p, size_t size) {
  void* buffer = std::calloc(1, size);
  FILE* f = std::fopen(p.c_str(), "rb");
  benchmark::DoNotOptimize(std::fread(buffer, 1, size, f));
  std::fclose(f);
  benchmark::DoNotOptimize(buffer);
  std::free(buffer);
}

void BM_CallocFread(benchmark::State& state) {
  const fs::path p = Picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const size_t size = fs::file_size(p);
  for (auto _ : state) CallocFread(p, size);
}
BENCHMARK(BM_CallocFread)->Apply(BothSizes);

void BM_LoaderOverCallocFread(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const fs::path p = Picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const size_t size = fs::file_size(p);
  const fs::path old = fs::current_path();
  fs::current_path(p.parent_path());
  w31::mm::SetSearchDirectories({""});
  BITMAPINFOHEADER header;
  RGBQUAD colours[256];
  Clock::duration loader{}, floor{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const FarPtr<uint8_t> buffer = LoadBossBitmap(&header, colours);
    benchmark::DoNotOptimize(buffer);
    FreeBossBitmap(buffer);
    const auto t1 = Clock::now();
    CallocFread(p, size);
    const auto t2 = Clock::now();
    loader += t1 - t0;
    floor += t2 - t1;
  }
  state.counters["loader_us"] = std::chrono::duration<double, std::micro>(loader).count() / double(state.iterations());
  state.counters["calloc_fread_us"] =
      std::chrono::duration<double, std::micro>(floor).count() / double(state.iterations());
  state.counters["ratio"] =
      std::chrono::duration<double>(loader).count() / std::chrono::duration<double>(floor).count();
  w31::mm::SetSearchDirectories({});
  fs::current_path(old);
}
BENCHMARK(BM_LoaderOverCallocFread)->Apply(BothSizes);

}  // namespace

BENCHMARK_MAIN();
