// MixSampleBlocks on full 3675-byte blocks, through each kernel this
// processor has and beside each bare kernel, against the plain step-by-step
// loop and against SDL2's SDL_MixAudioFormat doing the same two-channel mix
// (silence, then one call per channel at one volume); and a one-byte block.
// BM_SideBySide times the whole call, its bare kernel and SDL in turn within
// each iteration, so their ratios hold while the machine's load drifts.
// BM_Callback does the same for the completion callback as a device calls it
// (TWINMIX loaded, inside the interrupt, the block queued again), beside
// MixSampleBlocks and the bare kernel, on short blocks: the call's fixed cost.
// BM_Floor (on a processor with AVX-512 VBMI and GFNI) times the VBMI whole
// call, its bare kernel, other kernels written here for the same operation
// and a memcpy of the same bytes side by side. BM_Crossover prints where
// each vector kernel starts to beat the two-table loop.
// Every benchmark also reports the least of its repetitions ("_min").
#include <SDL.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/twinmix/fixture.h"
#include "backends/sdl/samples_internal.h"
#include "w31/interrupt.h"
#include "stats.h"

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
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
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
BENCHMARK(BM_MixSampleBlocksOneByte)->ComputeStatistics("min", LeastOf);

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
BENCHMARK(BM_MixSampleBlocksSilentChannel)->ComputeStatistics("min", LeastOf);

void BM_PlainLoop(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    ReferenceMixSampleBlocks(s.rec.far());
    benchmark::DoNotOptimize(s.rec.blockHost(0)[0]);
  }
  Rate(state);
}
BENCHMARK(BM_PlainLoop)->ComputeStatistics("min", LeastOf);

// The same two channels through SDL: silence, then one call per channel.
void SdlMix(uint8_t* out, const uint8_t* a, const uint8_t* b) {
  std::memset(out, 128, kBlock);
  SDL_MixAudioFormat(out, a, AUDIO_U8, kBlock, SDL_MIX_MAXVOLUME * 3 / 4);
  SDL_MixAudioFormat(out, b, AUDIO_U8, kBlock, SDL_MIX_MAXVOLUME * 3 / 5);
}

void BM_SdlMixAudioFormat(benchmark::State& state) {
  Setup s;
  uint8_t out[kBlock];
  uint32_t pos = 0;
  for (auto _ : state) {
    SdlMix(out, s.seg0.host(pos), s.seg1.host(100 + pos));
    benchmark::DoNotOptimize(out[0]);
    pos = (pos + kBlock) % 20000;
  }
  Rate(state);
}
BENCHMARK(BM_SdlMixAudioFormat)->ComputeStatistics("min", LeastOf);

// What the sound card's device adds to each mixed block: its bytes widened
// to the signed 16-bit samples the card is opened with (per byte, as the
// mix is counted), alone and after the mix of the same block.
void BM_WidenForTheCard(benchmark::State& state, bool mix) {
  Setup s;
  MixSampleBlocks(s.rec.far());
  std::vector<int16_t> card(kBlock);
  for (auto _ : state) {
    if (mix) MixSampleBlocks(s.rec.far());
    w31::mm::WidenToS16(s.rec.blockHost(0), card.data(), kBlock);
    benchmark::DoNotOptimize(card.data());
    benchmark::ClobberMemory();
  }
  Rate(state);
}
BENCHMARK_CAPTURE(BM_WidenForTheCard, alone, false)->ComputeStatistics("min", LeastOf);
BENCHMARK_CAPTURE(BM_WidenForTheCard, after_the_mix, true)->ComputeStatistics("min", LeastOf);

// Eight blocks of the whole call, then of the bare kernel over the same
// stretches of the channels, then of SDL, per iteration: ns per byte of
// each and the ratios.
void BM_SideBySide(benchmark::State& state, uint8_t kernel) {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kBatch = 8;
  Setup s;
  MixPaths paths;
  MixPath = kernel;
  const MixRun run = MixKernelRun(kernel);
  const uint8_t* sum = ResolveFar(SampleAddTable, 0x10000);
  uint8_t* out = s.rec.blockHost(0);
  uint8_t sdl[kBlock];
  Clock::duration call{}, bare{}, peer{};
  for (auto _ : state) {
    // About where the call reads its next eight blocks: the bare kernel
    // takes each block in one stretch, so near a channel's wrap it reads
    // other samples than the call, which splits the block there.
    const uint32_t pos0 = s.rec->chan0ptr.offset() - s.rec->chan0buf.offset();
    const uint32_t pos1 = s.rec->chan1ptr.offset() - s.rec->chan1buf.offset();
    const auto at0 = [&](uint32_t k) { return s.seg0.host((pos0 + k * kBlock) % (44100 - kBlock)); };
    const auto at1 = [&](uint32_t k) { return s.seg1.host(100 + (pos1 + k * kBlock) % (30000 - kBlock)); };
    const auto t0 = Clock::now();
    for (uint32_t k = 0; k < kBatch; ++k) MixSampleBlocks(s.rec.far());
    benchmark::DoNotOptimize(out[0]);
    const auto t1 = Clock::now();
    for (uint32_t k = 0; k < kBatch; ++k) run(out, at0(k), at1(k), kBlock, s.rec.vol(0), s.rec.vol(1), sum);
    benchmark::DoNotOptimize(out[0]);
    const auto t2 = Clock::now();
    for (uint32_t k = 0; k < kBatch; ++k) SdlMix(sdl, at0(k), at1(k));
    benchmark::DoNotOptimize(sdl[0]);
    const auto t3 = Clock::now();
    call += t1 - t0;
    bare += t2 - t1;
    peer += t3 - t2;
  }
  const double bytes = double(state.iterations()) * kBatch * kBlock;
  const auto ns = [](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); };
  state.counters["call_ns_per_byte"] = ns(call) / bytes;
  state.counters["kernel_ns_per_byte"] = ns(bare) / bytes;
  state.counters["sdl_ns_per_byte"] = ns(peer) / bytes;
  state.counters["call_over_kernel"] = ns(call) / ns(bare);
  state.counters["sdl_over_call"] = ns(peer) / ns(call);
}

#if defined(__x86_64__)
// Other kernels for the same operation, written here to find the floor of
// the VBMI call: each volume table in four registers moved to signed when
// loaded, two 128-entry permutes per table, and one of three ways of
// picking a half on the sample's bit 7: a GFNI affine that spreads bit 7
// over its byte and a bitwise select ("gfni"), permutes merged under a mask
// and its complement ("masked"), or one of each ("gfni+masked"). None is in
// the library; each is checked against the plain loop before it is timed.
namespace candidate {
#define W31_CANDIDATE __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni"), noinline, aligned(64)))
#define W31_CANDIDATE_INLINE __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni"), always_inline)) inline
struct Table {
  __m512i q0, q1, q2, q3;
};
W31_CANDIDATE_INLINE Table Load(const uint8_t* vol) {
  const __m512i bias = _mm512_set1_epi8(-128);
  return {_mm512_xor_si512(_mm512_loadu_si512(vol), bias), _mm512_xor_si512(_mm512_loadu_si512(vol + 64), bias),
          _mm512_xor_si512(_mm512_loadu_si512(vol + 128), bias), _mm512_xor_si512(_mm512_loadu_si512(vol + 192), bias)};
}
W31_CANDIDATE_INLINE __m512i Gfni(const Table& t, __m512i x) {
  const __m512i high = _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(int64_t(0x8080808080808080)), 0);
  return _mm512_ternarylogic_epi64(high, _mm512_permutex2var_epi8(t.q2, x, t.q3),
                                   _mm512_permutex2var_epi8(t.q0, x, t.q1), 0xCA);
}
W31_CANDIDATE_INLINE __m512i Masked(const Table& t, __m512i x) {
  const __mmask64 high = _mm512_movepi8_mask(x), low = _mm512_testn_epi8_mask(x, _mm512_set1_epi8(-128));
  const __m512i y = _mm512_mask2_permutex2var_epi8(t.q2, x, high, t.q3);  // the rest keep their sample
  return _mm512_mask2_permutex2var_epi8(t.q0, y, low, t.q1);
}
template <int Way>  // 0 gfni, 1 masked, 2 gfni+masked
W31_CANDIDATE_INLINE __m512i Mix(const Table& t0, const Table& t1, __m512i x0, __m512i x1) {
  const __m512i v0 = Way == 1 ? Masked(t0, x0) : Gfni(t0, x0);
  const __m512i v1 = Way == 0 ? Gfni(t1, x1) : Masked(t1, x1);
  return _mm512_xor_si512(_mm512_adds_epi8(v0, v1), _mm512_set1_epi8(-128));
}
template <int Way>
W31_CANDIDATE void Run(uint8_t* __restrict out, const uint8_t* __restrict s0, const uint8_t* __restrict s1, uint32_t n,
                       const uint8_t* __restrict vol0, const uint8_t* __restrict vol1, const uint8_t*) {
  const Table t0 = Load(vol0), t1 = Load(vol1);
  uint32_t k = 0;
  for (; k + 64 <= n; k += 64)
    _mm512_storeu_si512(out + k, Mix<Way>(t0, t1, _mm512_loadu_si512(s0 + k), _mm512_loadu_si512(s1 + k)));
  if (k < n) {
    const __mmask64 m = (uint64_t{1} << (n - k)) - 1;
    _mm512_mask_storeu_epi8(out + k, m,
                            Mix<Way>(t0, t1, _mm512_maskz_loadu_epi8(m, s0 + k), _mm512_maskz_loadu_epi8(m, s1 + k)));
  }
}
#undef W31_CANDIDATE
#undef W31_CANDIDATE_INLINE
}  // namespace candidate

struct Candidate {
  const char* name;
  MixRun run;
};
const Candidate kCandidates[] = {
    {"gfni", candidate::Run<0>}, {"masked", candidate::Run<1>}, {"gfni+masked", candidate::Run<2>}};

// True when run gives the plain loop's bytes for every pair of samples
// through random volume tables, and at lengths around its vector width.
bool SameAsThePlainLoop(MixRun run) {
  std::mt19937 rng(5);
  std::vector<uint8_t> a(0x10000), b(0x10000), v0(256), v1(256), got(0x10000), want(0x10000);
  for (uint32_t k = 0; k < 0x10000; ++k) {
    a[k] = static_cast<uint8_t>(k);
    b[k] = static_cast<uint8_t>(k >> 8);
  }
  for (int s = 0; s < 256; ++s) {
    v0[s] = static_cast<uint8_t>(rng());
    v1[s] = static_cast<uint8_t>(rng());
  }
  const MixRun plain = MixKernelRun(MIX_SCALAR);
  const uint8_t* sum = ResolveFar(SampleAddTable, 0x10000);
  for (uint32_t n : {0x10000u, 1u, 63u, 64u, 65u, 127u, 3675u}) {
    run(got.data(), a.data() + (0x10000 - n), b.data(), n, v0.data(), v1.data(), sum);
    plain(want.data(), a.data() + (0x10000 - n), b.data(), n, v0.data(), v1.data(), sum);
    if (std::memcmp(got.data(), want.data(), n) != 0) return false;
  }
  return true;
}

using Copy = void* (*)(void*, const void*, size_t);
Copy volatile g_memcpy = std::memcpy;  // called through a pointer: not inlined

// The VBMI call's floor, side by side within each iteration: eight blocks of
// the whole call, of its bare kernel over the same stretches, of each
// candidate kernel above, and a memcpy of the same 3675 bytes (channel 0's),
// in an order that turns by one every iteration. ns per block of each, and
// the whole call against memcpy, against the best candidate and against the
// best of all (the bare kernel included).
void BM_Floor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kBatch = 8;
  constexpr size_t kWays = 3 + std::size(kCandidates);  // call, kernel, memcpy, candidates
  Setup s;
  MixPaths paths;
  MixPath = MIX_VBMI;
  for (const Candidate& c : kCandidates) {
    if (!SameAsThePlainLoop(c.run)) {
      state.SkipWithError((std::string("candidate ") + c.name + " differs from the plain loop").c_str());
      return;
    }
  }
  const MixRun run = MixKernelRun(MIX_VBMI);
  const uint8_t* sum = ResolveFar(SampleAddTable, 0x10000);
  uint8_t* out = s.rec.blockHost(0);
  Clock::duration spent[kWays]{};
  uint64_t turn = 0;
  for (auto _ : state) {
    const uint32_t pos0 = s.rec->chan0ptr.offset() - s.rec->chan0buf.offset();
    const uint32_t pos1 = s.rec->chan1ptr.offset() - s.rec->chan1buf.offset();
    const auto at0 = [&](uint32_t k) { return s.seg0.host((pos0 + k * kBlock) % (44100 - kBlock)); };
    const auto at1 = [&](uint32_t k) { return s.seg1.host(100 + (pos1 + k * kBlock) % (30000 - kBlock)); };
    for (size_t w = 0; w < kWays; ++w) {
      const size_t way = (w + turn) % kWays;
      const auto t0 = Clock::now();
      if (way == 0) {
        for (uint32_t k = 0; k < kBatch; ++k) MixSampleBlocks(s.rec.far());
      } else if (way == 1) {
        for (uint32_t k = 0; k < kBatch; ++k) run(out, at0(k), at1(k), kBlock, s.rec.vol(0), s.rec.vol(1), sum);
      } else if (way == 2) {
        for (uint32_t k = 0; k < kBatch; ++k) g_memcpy(out, at0(k), kBlock);
      } else {
        const MixRun c = kCandidates[way - 3].run;
        for (uint32_t k = 0; k < kBatch; ++k) c(out, at0(k), at1(k), kBlock, s.rec.vol(0), s.rec.vol(1), sum);
      }
      benchmark::DoNotOptimize(out[0]);
      spent[way] += Clock::now() - t0;
    }
    ++turn;
  }
  const double blocks = double(state.iterations()) * kBatch;
  const auto ns = [&](size_t way) { return std::chrono::duration<double, std::nano>(spent[way]).count() / blocks; };
  size_t best = 3;
  for (size_t way = 3; way < kWays; ++way)
    if (ns(way) < ns(best)) best = way;
  state.counters["call_ns"] = ns(0);
  state.counters["kernel_ns"] = ns(1);
  state.counters["memcpy_ns"] = ns(2);
  for (size_t way = 3; way < kWays; ++way) state.counters[std::string(kCandidates[way - 3].name) + "_ns"] = ns(way);
  state.counters["call_over_memcpy"] = ns(0) / ns(2);
  state.counters["call_over_best_candidate"] = ns(0) / ns(best);
  state.counters["call_over_best_of_all"] = ns(0) / std::min(ns(1), ns(best));
  state.counters["kernel_over_best_candidate"] = ns(1) / ns(best);
}
#endif

// The callback's fixed cost. Per iteration, inside one interrupt (as the
// device runs it, so holding interrupts off costs nothing): kBatch blocks of
// n bytes handed to the loaded library's MIXERCALLBACK, each mixed and
// queued again on a simulated device; then kBatch other headers queued by
// waveOutWrite alone (the part of the callback that is the layer's); then
// kBatch calls of MixSampleBlocks alone; then the bare kernel kBatch times
// on n bytes. Outside the timed part the device hands the blocks back
// (waveOutReset).
class CallbackRig {
 public:
  static constexpr uint32_t kBatch = 32;
  static constexpr uint32_t kHeaders = 2 * kBatch;  // the device's queue holds 64
  static constexpr uint32_t kMaxBlock = 256;
  using Callback = void (*)(HWAVEOUT, uint16_t, uint32_t, uint32_t, uint32_t);

  explicit CallbackRig(uint32_t n) : n_(n), line_(&Run, this) {
    w31::mm::WaveDriverConfig sim;
    sim.driver = "sim";
    w31::mm::SelectWaveDriver(sim);
    lib_ = LoadLibrary("TWINMIX");
    callback_ = reinterpret_cast<Callback>(GetProcAddress(lib_, "MIXERCALLBACK"));
    const PCMWAVEFORMAT fmt = Pcm8Mono(22050);
    ok_ = lib_ >= 32 && callback_ &&
          waveOutOpen(&s_.rec->hwaveout, WAVE_MAPPER, &fmt.wf, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR;
    s_.rec->audioblklen = n;
    // Headers 0 to kBatch - 1 go through the callback, the next kBatch
    // through waveOutWrite alone, over the same blocks.
    for (uint32_t k = 0; ok_ && k < kHeaders; ++k) {
      WAVEHDR* h = Header(k);
      h->lpData = blocks_.at(static_cast<uint16_t>(kHeaders * sizeof(WAVEHDR) + (k % kBatch) * kMaxBlock));
      h->dwBufferLength = n;
      ok_ = waveOutPrepareHeader(s_.rec->hwaveout, HeaderFar(k), sizeof(WAVEHDR)) == MMSYSERR_NOERROR;
    }
  }
  ~CallbackRig() {
    if (s_.rec->hwaveout) {
      waveOutReset(s_.rec->hwaveout);
      for (uint32_t k = 0; k < kHeaders; ++k) waveOutUnprepareHeader(s_.rec->hwaveout, HeaderFar(k), sizeof(WAVEHDR));
      waveOutClose(s_.rec->hwaveout);
    }
    if (lib_ >= 32) FreeLibrary(lib_);
  }
  bool ok() const { return ok_; }

  // One iteration: the three timed batches, then the blocks back.
  void Iterate() {
    line_.Deliver();
    waveOutReset(s_.rec->hwaveout);
  }
  double callback_ns = 0, write_ns = 0, call_ns = 0, kernel_ns = 0;
  uint64_t queued = 0, written = 0;

 private:
  using Clock = std::chrono::steady_clock;
  static double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }
  WAVEHDR* Header(uint32_t k) const { return reinterpret_cast<WAVEHDR*>(blocks_.host(k * sizeof(WAVEHDR))); }
  FarPtr<WAVEHDR> HeaderFar(uint32_t k) const {
    return FarPtr<WAVEHDR>(blocks_.at(static_cast<uint16_t>(k * sizeof(WAVEHDR))).raw);
  }

  static void Run(void* self) { static_cast<CallbackRig*>(self)->Timed(); }
  void Timed() {
    const uint32_t info = s_.rec.far().raw;
    const MixRun run = MixKernelRun(MixPath);
    const uint8_t* sum = ResolveFar(SampleAddTable, 0x10000);
    const uint8_t *vol0 = s_.rec.vol(0), *vol1 = s_.rec.vol(1);
    uint8_t* out = ResolveFar(Header(0)->lpData, n_);
    const auto t0 = Clock::now();
    for (uint32_t k = 0; k < kBatch; ++k) callback_(0, WOM_DONE, info, HeaderFar(k).raw, 0);
    const auto t1 = Clock::now();
    uint32_t ok = 0;
    for (uint32_t k = kBatch; k < kHeaders; ++k)
      ok += waveOutWrite(s_.rec->hwaveout, HeaderFar(k), sizeof(WAVEHDR)) == MMSYSERR_NOERROR;
    const auto t1w = Clock::now();
    for (uint32_t k = 0; k < kBatch; ++k) MixSampleBlocks(s_.rec.far());
    benchmark::DoNotOptimize(out[0]);
    const auto t2 = Clock::now();
    // The bare kernel reads the samples that follow, as fresh to the cache
    // as the calls' own (each block in one stretch; its addresses worked out
    // before the clock); the record then moves past them.
    const uint32_t pos0 = s_.rec->chan0ptr.offset() - s_.rec->chan0buf.offset();
    const uint32_t pos1 = s_.rec->chan1ptr.offset() - s_.rec->chan1buf.offset();
    const uint8_t *at0[kBatch], *at1[kBatch];
    for (uint32_t k = 0; k < kBatch; ++k) {
      at0[k] = s_.seg0.host((pos0 + k * n_) % (44100 - n_));
      at1[k] = s_.seg1.host(100 + (pos1 + k * n_) % (30000 - n_));
    }
    const auto t3 = Clock::now();
    for (uint32_t k = 0; k < kBatch; ++k) run(out, at0[k], at1[k], n_, vol0, vol1, sum);
    benchmark::DoNotOptimize(out[0]);
    const auto t4 = Clock::now();
    s_.rec->chan0ptr = s_.seg0.at(static_cast<uint16_t>((pos0 + kBatch * n_) % 44100));
    s_.rec->chan1ptr = s_.seg1.at(static_cast<uint16_t>(100 + (pos1 + kBatch * n_) % 30000));
    callback_ns += Ns(t1 - t0);
    write_ns += Ns(t1w - t1);
    call_ns += Ns(t2 - t1w);
    kernel_ns += Ns(t4 - t3);
    queued += s_.rec->intflag;
    written += ok == kBatch;
    s_.rec->intflag = 0;
  }

  uint32_t n_;
  Setup s_;
  Segment blocks_;
  HINSTANCE lib_ = 0;
  Callback callback_ = nullptr;
  bool ok_ = false;
  w31::irq::Line line_;
};

void BM_Callback(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  CallbackRig rig(n);
  if (!rig.ok()) {
    state.SkipWithError("TWINMIX or the simulated device could not be opened");
    return;
  }
  for (auto _ : state) rig.Iterate();
  const double calls = double(state.iterations()) * CallbackRig::kBatch;
  if (rig.queued != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a callback did not mix its block");
  if (rig.written != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a block was not queued");
  state.counters["callback_ns"] = rig.callback_ns / calls;
  state.counters["write_ns"] = rig.write_ns / calls;
  state.counters["call_ns"] = rig.call_ns / calls;
  state.counters["kernel_ns"] = rig.kernel_ns / calls;
  state.counters["callback_over_kernel"] = rig.callback_ns / rig.kernel_ns;
  state.counters["call_over_kernel"] = rig.call_ns / rig.kernel_ns;
}
BENCHMARK(BM_Callback)->Arg(1)->Arg(8)->Arg(32)->Arg(256)->ComputeStatistics("min", LeastOf);

// The two-table loop against a vector kernel on one stretch of n bytes,
// timed in turn within each iteration (64 stretches each, at different
// offsets). The ratio of each repetition goes to g_crossover, from whose
// medians main prints where each kernel starts to win.
std::map<std::pair<uint8_t, uint32_t>, std::vector<double>> g_crossover;

void BM_Crossover(benchmark::State& state, uint8_t kernel) {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kRuns = 64;
  const auto n = static_cast<uint32_t>(state.range(0));
  Setup s;
  const MixRun scalar = MixKernelRun(MIX_SCALAR), vector = MixKernelRun(kernel);
  const uint8_t* sum = ResolveFar(SampleAddTable, 0x10000);
  uint8_t* out = s.rec.blockHost(0);
  Clock::duration plain{}, vec{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (uint32_t k = 0; k < kRuns; ++k)
      scalar(out, s.seg0.host(k * 67), s.seg1.host(k * 71), n, s.rec.vol(0), s.rec.vol(1), sum);
    benchmark::DoNotOptimize(out[0]);
    const auto t1 = Clock::now();
    for (uint32_t k = 0; k < kRuns; ++k)
      vector(out, s.seg0.host(k * 67), s.seg1.host(k * 71), n, s.rec.vol(0), s.rec.vol(1), sum);
    benchmark::DoNotOptimize(out[0]);
    const auto t2 = Clock::now();
    plain += t1 - t0;
    vec += t2 - t1;
  }
  const double calls = double(state.iterations()) * kRuns;
  const auto ns = [](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); };
  state.counters["scalar_ns"] = ns(plain) / calls;
  state.counters["kernel_ns"] = ns(vec) / calls;
  state.counters["kernel_over_scalar"] = ns(vec) / ns(plain);
  g_crossover[{kernel, n}].push_back(ns(vec) / ns(plain));
}

// For each vector kernel timed: the shortest length from which it is the
// faster at every length timed.
void PrintCrossovers() {
  std::map<uint8_t, uint32_t> from;
  for (auto& [key, ratios] : g_crossover) {
    const auto [kernel, n] = key;
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    if (!from.count(kernel)) from[kernel] = n;
    if (ratio > 1.0)
      from[kernel] = UINT32_MAX;  // the loop still wins here: look further on
    else if (from[kernel] == UINT32_MAX)
      from[kernel] = n;
  }
  for (const auto& [kernel, n] : from) {
    if (n == UINT32_MAX)
      std::printf("crossover: %s never wins up to 1024 bytes\n", MixKernelName(kernel));
    else
      std::printf("crossover: %s wins from %u bytes on (the mixer takes the loop below %u)\n", MixKernelName(kernel), n,
                  MixKernelScalarBelow(kernel));
  }
}

}  // namespace

int main(int argc, char** argv) {
  MixPaths paths;
  for (uint8_t k : paths.all()) {
    std::string mix = "BM_MixSampleBlocks/", bare = "BM_BareKernel/";
    mix += MixKernelName(k);
    bare += MixKernelName(k);
    benchmark::RegisterBenchmark(mix.c_str(), BM_MixSampleBlocks, k)->ComputeStatistics("min", LeastOf);
    benchmark::RegisterBenchmark(bare.c_str(), BM_BareKernel, k)->ComputeStatistics("min", LeastOf);
  }
  for (uint8_t k : paths.all()) {
    const std::string side = std::string("BM_SideBySide/") + MixKernelName(k);
    benchmark::RegisterBenchmark(side.c_str(), BM_SideBySide, k)->ComputeStatistics("min", LeastOf);
  }
#if defined(__x86_64__)
  if (MixKernelSupported(MIX_VBMI) && __builtin_cpu_supports("gfni"))
    benchmark::RegisterBenchmark("BM_Floor", BM_Floor)->ComputeStatistics("min", LeastOf);
#endif
  for (uint8_t k : paths.all()) {
    if (k == MIX_SCALAR) continue;
    const std::string cross = std::string("BM_Crossover/") + MixKernelName(k);
    benchmark::RegisterBenchmark(cross.c_str(), BM_Crossover, k)
        ->DenseRange(2, 64, 2)
        ->Arg(96)
        ->Arg(128)
        ->Arg(192)
        ->Arg(256)
        ->Arg(512)
        ->Arg(1024)
        ->MinTime(0.1)
        ->ComputeStatistics("min", LeastOf);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("mixer kernels on this processor: %s; chosen at load: %s\n", paths.names().c_str(),
              MixKernelName(paths.loaded()));
  benchmark::RunSpecifiedBenchmarks();
  PrintCrossovers();
  benchmark::Shutdown();
  return 0;
}
