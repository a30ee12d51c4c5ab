// MixSampleBlocks on full 3675-byte blocks, through each kernel this
// processor has and beside each bare kernel, against the plain step-by-step
// loop and against SDL2's SDL_MixAudioFormat doing the same two-channel mix
// (silence, then one call per channel at one volume); and a one-byte block.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "../tests/twinmix/fixture.h"

namespace {

using namespace twinmix_test;

constexpr uint32_t kBlock = AUDIOBLKSIZE;

struct Setup {
  SumTable table;
  Record rec;
  Segment seg0, seg1;
  Setup() {
    std::mt19937 rng(42);
    for (uint32_t k = 0; k < 0x10000; ++k) {
      seg0.host()[k] = static_cast<uint8_t>(128 + 60 * std::sin(k * 0.031) + rng() % 16);
      seg1.host()[k] = static_cast<uint8_t>(128 + 50 * std::sin(k * 0.017) + rng() % 16);
    }
    // One volume each, as a host builds its tables: 75% and 60%.
    for (int s = 0; s < 256; ++s) {
      rec.vol(0)[s] = static_cast<uint8_t>(128 + (s - 128) * 75 / 100);
      rec.vol(1)[s] = static_cast<uint8_t>(128 + (s - 128) * 60 / 100);
    }
    rec.SetChannel(0, seg0.at(0), 44100, seg0.at(0));
    rec.SetChannel(1, seg1.at(100), 30000, seg1.at(100));
    rec->audioblklen = kBlock;
  }
};

void Rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlock, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}

// The whole call, through each kernel this processor has.
void BM_MixSampleBlocks(benchmark::State& state, uint8_t kernel) {
  Setup s;
  MixPaths paths;
  MixPath = kernel;
  for (auto _ : state) {
    MixSampleBlocks(s.rec.far());
    benchmark::DoNotOptimize(s.rec.blockHost(0)[0]);
  }
  Rate(state);
}

// The kernel alone over one stretch of host memory: what the call adds to it
// is the record's checks, the overlap test and the stretch loop.
void BM_BareKernel(benchmark::State& state, uint8_t kernel) {
  Setup s;
  const MixRun run = MixKernelRun(kernel);
  const uint8_t* sum = ResolveFar(SampleAddTable, 0x10000);
  uint8_t* out = s.rec.blockHost(0);
  uint32_t pos0 = 0, pos1 = 0;
  for (auto _ : state) {
    run(out, s.seg0.host(pos0), s.seg1.host(100 + pos1), kBlock, s.rec.vol(0), s.rec.vol(1), sum);
    benchmark::DoNotOptimize(out[0]);
    pos0 = (pos0 + kBlock) % (44100 - kBlock);
    pos1 = (pos1 + kBlock) % (30000 - kBlock);
  }
  Rate(state);
}

// The fixed cost of a call: a one-byte block.
void BM_MixSampleBlocksOneByte(benchmark::State& state) {
  Setup s;
  s.rec->audioblklen = 1;
  for (auto _ : state) {
    MixSampleBlocks(s.rec.far());
    benchmark::DoNotOptimize(s.rec.blockHost(0)[0]);
  }
}
BENCHMARK(BM_MixSampleBlocksOneByte);

// Channel 1 silent, as a host leaves it: the record's one-byte null buffer.
void BM_MixSampleBlocksSilentChannel(benchmark::State& state) {
  Setup s;
  const FarPtr<uint8_t> nullbuf(s.rec.far().selector(), offsetof(MixerInfoStruct, nullbuf));
  s.rec.SetChannel(1, nullbuf, 1, nullbuf);
  for (auto _ : state) {
    MixSampleBlocks(s.rec.far());
    benchmark::DoNotOptimize(s.rec.blockHost(0)[0]);
  }
  Rate(state);
}
BENCHMARK(BM_MixSampleBlocksSilentChannel);

void BM_PlainLoop(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    ReferenceMixSampleBlocks(s.rec.far());
    benchmark::DoNotOptimize(s.rec.blockHost(0)[0]);
  }
  Rate(state);
}
BENCHMARK(BM_PlainLoop);

void BM_SdlMixAudioFormat(benchmark::State& state) {
  Setup s;
  uint8_t out[kBlock];
  const uint8_t* a = s.seg0.host();
  const uint8_t* b = s.seg1.host(100);
  uint32_t pos = 0;
  for (auto _ : state) {
    std::memset(out, 128, kBlock);
    SDL_MixAudioFormat(out, a + pos, AUDIO_U8, kBlock, SDL_MIX_MAXVOLUME * 3 / 4);
    SDL_MixAudioFormat(out, b + pos, AUDIO_U8, kBlock, SDL_MIX_MAXVOLUME * 3 / 5);
    benchmark::DoNotOptimize(out[0]);
    pos = (pos + kBlock) % 20000;
  }
  Rate(state);
}
BENCHMARK(BM_SdlMixAudioFormat);

}  // namespace

int main(int argc, char** argv) {
  MixPaths paths;
  for (uint8_t k : paths.all()) {
    std::string mix = "BM_MixSampleBlocks/", bare = "BM_BareKernel/";
    mix += MixKernelName(k);
    bare += MixKernelName(k);
    benchmark::RegisterBenchmark(mix.c_str(), BM_MixSampleBlocks, k);
    benchmark::RegisterBenchmark(bare.c_str(), BM_BareKernel, k);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("mixer kernels on this processor: %s; chosen at load: %s\n", paths.names().c_str(),
              MixKernelName(paths.loaded()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
