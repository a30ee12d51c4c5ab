// 1,000 opens and closes of each wave device: open, queue two blocks, let one
// play, reset, close. Each cycle must give one WOM_OPEN, two WOM_DONE and one
// WOM_CLOSE, and the file device a valid WAV of what it played. The sound
// card runs where there is one (or SDL's disk driver, with SDL_AUDIODRIVER=disk).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "backends/sim/sim_internal.h"
#include "w31/mmsystem.h"
#include "stress.h"

namespace {

// Takes a waveOut device through its whole life again and again, once for each of the drivers sim,
// wavfile and sdl. Blocks supplies the two headers and their samples, while Callback tallies the
// driver's messages in g_counts, which the test compares with totals that grow by the cycle.
// Within a cycle the order matters: headers are cleared, prepared and written, the device is
// reset, and the headers are unprepared before the close.
constexpr int kCycles = 1000;
// In the 22050 Hz, 8-bit mono format used below, 256 bytes last about 11.6 ms.
constexpr uint32_t kBlock = 256;

struct Counts {
  int opens = 0, dones = 0, closes = 0;
};
// Cleared once per driver, not per cycle, so a missing or surplus message shows at the cycle where
// it happens.
Counts g_counts;

void Callback(HWAVEOUT, uint16_t msg, uint32_t, uint32_t, uint32_t) {
  if (msg == WOM_OPEN) ++g_counts.opens;
  if (msg == WOM_DONE) ++g_counts.dones;
  if (msg == WOM_CLOSE) ++g_counts.closes;
}

// Two headers and their blocks in platform memory.
class Blocks {
 public:
  // One allocation of 576 bytes: header slots at 0 and 32, sample blocks at 64 and 320.
  Blocks() : h_(GlobalAlloc(GHND, 64 + 2 * kBlock)) {
    base_ = FarPtr<uint8_t>(GlobalLock(h_));
    uint8_t* p = ResolveFar(base_, 64 + 2 * kBlock);
    // The cast wraps at 256, so both blocks hold the same ramp from 0 to 255.
    for (uint32_t k = 0; k < 2 * kBlock; ++k) p[64 + k] = static_cast<uint8_t>(k);
  }
  ~Blocks() {
    GlobalUnlock(h_);
    GlobalFree(h_);
  }
  FarPtr<WAVEHDR> Header(int b) const { return HugeAdd(base_, 32 * b).as<WAVEHDR>(); }
  WAVEHDR* Resolved(int b) const { return ResolveFar(Header(b)); }
  // Drops the flags of the previous cycle, so a WHDR_DONE seen later belongs to this one.
  void Reset() {
    for (int b = 0; b < 2; ++b) {
      *Resolved(b) = WAVEHDR{};
      Resolved(b)->lpData = HugeAdd(base_, 64 + kBlock * b);
      Resolved(b)->dwBufferLength = kBlock;
    }
  }

 private:
  HGLOBAL h_;
  // Points into the locked memory of h_, so it is good until the destructor unlocks it.
  FarPtr<uint8_t> base_;
};

struct Device {
  const char* driver;
};

class WaveStress : public ::testing::TestWithParam<Device> {};

TEST_P(WaveStress, AThousandOpensAndCloses) {
  const std::string driver = GetParam().driver;
  const std::string out = testing::TempDir() + "stress_wave_" + std::to_string(::getpid()) + ".wav";
  w31::mm::WaveDriverConfig config;
  config.driver = driver;
  config.wavfile.path = out;
  ASSERT_TRUE(w31::mm::SelectWaveDriver(config));
  Blocks blocks;
  g_counts = {};
  const PCMWAVEFORMAT fmt = Pcm8Mono(22050);
  const stress::Stopwatch clock;
  uint64_t bytes = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    HWAVEOUT hwo = 0;
    const MMRESULT opened =
        waveOutOpen(&hwo, WAVE_MAPPER, &fmt.wf, reinterpret_cast<uintptr_t>(&Callback), 0, CALLBACK_FUNCTION);
    // Just the first open may skip the test; once the card has opened, a later refusal is a
    // failure.
    if (cycle == 0 && driver == "sdl" && opened != MMSYSERR_NOERROR)
      GTEST_SKIP() << "no sound card here (" << w31::mm::LastWaveError()
                   << "); SDL_AUDIODRIVER=disk runs this through SDL's disk driver";
    ASSERT_EQ(opened, MMSYSERR_NOERROR) << "cycle " << cycle << ": " << w31::mm::LastWaveError();
    blocks.Reset();
    for (int b = 0; b < 2; ++b) {
      ASSERT_EQ(waveOutPrepareHeader(hwo, blocks.Header(b), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      ASSERT_EQ(waveOutWrite(hwo, blocks.Header(b), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // The simulated device plays a block when told to; the others play by themselves, so their
    // first block is polled for, up to 5 seconds.
    if (driver == "sim") {
      ASSERT_TRUE(w31::sim::PlayNextBlock(hwo));
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!(blocks.Resolved(0)->dwFlags & WHDR_DONE) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      ASSERT_TRUE(blocks.Resolved(0)->dwFlags & WHDR_DONE) << "cycle " << cycle << ": the first block never came back";
    }
    // Hands back the block that is still queued, which brings the second WOM_DONE and lets both
    // headers be unprepared.
    ASSERT_EQ(waveOutReset(hwo), MMSYSERR_NOERROR);
    for (int b = 0; b < 2; ++b) {
      ASSERT_TRUE(blocks.Resolved(b)->dwFlags & WHDR_DONE) << "cycle " << cycle << ", block " << b;
      ASSERT_EQ(waveOutUnprepareHeader(hwo, blocks.Header(b), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // Read before the close, while the handle is still valid.
    const uint64_t played = w31::mm::GetWaveStats(hwo).bytesPlayed;
    ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
    ASSERT_EQ(g_counts.opens, cycle + 1);
    ASSERT_EQ(g_counts.dones, 2 * (cycle + 1));
    ASSERT_EQ(g_counts.closes, cycle + 1);
    bytes += played;
    if (driver == "wavfile") {
      SF_INFO info{};
      SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr) << "cycle " << cycle << ": " << sf_strerror(nullptr);
      sf_close(f);
      // A frame of 8-bit mono is one byte, so frames and bytes played compare directly. The file
      // is opened after waveOutClose, when it must be complete.
      ASSERT_EQ(static_cast<uint64_t>(info.frames), played) << "cycle " << cycle;
      ASSERT_GE(played, kBlock);
    }
  }
  std::remove(out.c_str());
  const char* sdlDriver = std::getenv("SDL_AUDIODRIVER");
  char text[160];
  std::snprintf(text, sizeof text, "%d opens and closes in %.1f s, %llu bytes played", kCycles, clock.Seconds(),
                static_cast<unsigned long long>(bytes));
  stress::Figures(
      "wave device " + driver + (driver == "sdl" && sdlDriver ? std::string(" (SDL ") + sdlDriver + ")" : ""), text);
}

INSTANTIATE_TEST_SUITE_P(Devices, WaveStress, ::testing::Values(Device{"sim"}, Device{"wavfile"}, Device{"sdl"}),
                         [](const auto& info) { return std::string(info.param.driver); });

}  // namespace
