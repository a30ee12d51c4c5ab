// The player's host (tools/common/mixhost) in this process, on the file
// device: the device's limit, a streamed channel refilled late, and the
// hand-over race.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mixhost.h"
#include "support/scratch.h"
#include "support/wav.h"
#include "twinmix/handover_race.h"
#include "w31/mmsystem.h"

namespace {

using testing_support::ExpectHeaderMatchesFile;
using testing_support::FileBytes;
using testing_support::ReadU8Wav;

// A host that stops when it gets round to it (after its frame, as w31-host
// does) leaves exactly the bytes it asked for: the file device's limit cuts
// the file, flat out and in real time, and the header says so.
TEST(FileDevice, TheLimitCutsARunThatStopsLate) {
  const testing_support::ScratchDir dir("mixhost_");
  ASSERT_FALSE(dir.path.empty());
  const std::string out = dir / "limit.wav";
  for (const bool realtime : {false, true}) {
    w31::mm::WaveDriverConfig config;
    config.driver = "wavfile";
    config.wavfile.path = out;
    config.wavfile.realtime = realtime;
    config.wavfile.limit = 6615;  // 0.3 s at 22050 Hz, inside a block
    ASSERT_TRUE(w31::mm::SelectWaveDriver(config));
    std::string error;
    auto host = mixhost::Host::Create(&error);
    ASSERT_TRUE(host) << error;
    host->SetBlockLength(1000);
    host->SetChannel(0, mixhost::Samples(777, 200));
    ASSERT_TRUE(host->Start(22050, &error)) << error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (host->Stats().bytesPlayed < 9000 && std::chrono::steady_clock::now() < deadline) host->Wait(1);
    const w31::mm::WaveStats st = host->Stop();
    EXPECT_EQ(host->DeviceError(), "");
    host.reset();
    EXPECT_GE(st.bytesPlayed, 9000u) << "played past the limit";
    const std::vector<uint8_t> file = FileBytes(out);
    uint32_t data = 0;
    ExpectHeaderMatchesFile(file, &data);
    EXPECT_EQ(data, 6615u) << (realtime ? "real time" : "flat out");
    EXPECT_EQ(file.size(), 44u + 6615 + 1) << "with the pad byte of an odd chunk";
    const std::vector<uint8_t> played = ReadU8Wav(out);
    ASSERT_EQ(played.size(), 6615u);
    EXPECT_EQ(played[1999], 128) << "the two silent blocks";
    EXPECT_EQ(played[2000], 200) << "then the channel";
    EXPECT_EQ(played[6614], 200);
  }
  std::remove(out.c_str());
}

// A streamed channel driven block by block, the device not waiting for the
// refills (as a card does not): a host away for longer than the ring's lead
// leaves a gap exactly as long as the samples counted missed, the guard's
// silence while it lasts, and the sound then goes on from where it stopped;
// away for longer than the whole ring (the device's count tells the rounds
// apart) the same. Every other refill is on time and counts nothing.
TEST(Stream, ALateRefillIsCountedAndTheSoundGoesOnInOrder) {
  const testing_support::ScratchDir dir("mixhost_");
  ASSERT_FALSE(dir.path.empty());
  const std::string out = dir / "stream-late.wav";
  auto sample = [](uint64_t k) { return static_cast<uint8_t>(1 + (k * 7 + k / 1000) % 127); };  // never 128
  constexpr uint32_t kBlock = 1000;
  for (const int away : {40, 90}) {
    SCOPED_TRACE("away for " + std::to_string(away) + " blocks");
    w31::mm::WaveDriverConfig config;
    config.driver = "wavfile";
    config.wavfile.path = out;
    ASSERT_TRUE(w31::mm::SelectWaveDriver(config));
    std::string error;
    auto host = mixhost::Host::Create(&error);
    ASSERT_TRUE(host) << error;
    host->SetBlockLength(kBlock);
    uint64_t next = 0;
    host->SetStream(0, [&](uint8_t* o, uint32_t n) {
      for (uint32_t i = 0; i < n; ++i) o[i] = sample(next++);
      return n;
    });
    host->WaitForRefills(false);
    host->Hold(0);
    ASSERT_TRUE(host->Start(22050, &error)) << error;
    // One block at a time: held at its end, waited for until it is back.
    const int blocks = 200, leaves = 20;
    for (int b = 0; b < blocks; ++b) {
      const uint64_t end = uint64_t{kBlock} * (b + 1);
      host->Hold(end);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (host->BlocksMixed() < static_cast<uint64_t>(b + 1) && std::chrono::steady_clock::now() < deadline)
        host->Wait(1);
      ASSERT_EQ(host->BlocksMixed(), static_cast<uint64_t>(b + 1));
      if (b < leaves || b >= leaves + away) host->Refill();
      EXPECT_EQ(host->LateRefills(), b < leaves + away ? 0u : 1u) << "after block " << b;
    }
    const uint64_t lost = host->LostSamples();
    host->Stop(false);
    host.reset();
    const std::vector<uint8_t> played = ReadU8Wav(out);
    ASSERT_GE(played.size(), uint64_t{blocks} * kBlock);
    // The ring held half its length ahead when the host left; the mixer took
    // a block for each block back while it was away.
    const uint64_t ahead = 32768, took = uint64_t{kBlock} * (away + 1);
    EXPECT_EQ(lost, took - ahead);
    size_t k = 2 * kBlock;
    uint64_t in = 0;
    while (k < played.size() && played[k] != 128) ASSERT_EQ(played[k++], sample(in++)) << k;
    const size_t gap = k;
    EXPECT_EQ(gap - 2 * kBlock, (leaves + 1) * kBlock + ahead - kBlock) << "the samples written before the host left";
    for (size_t j = gap; j < gap + std::min<uint64_t>(lost, 25418); ++j) ASSERT_EQ(played[j], 128) << j;
    ASSERT_LT(gap + lost, played.size());
    for (k = gap + lost; k < played.size(); ++k) ASSERT_EQ(played[k], sample(in++)) << "after the gap, at " << k;
  }
  std::remove(out.c_str());
}

// A host hands buffers over as fast as the protocol allows while the file
// device runs flat out: each block must come wholly from one buffer.
TEST(HandOverRace, EveryBlockComesWhollyFromOneBuffer) {
  const testing_support::ScratchDir dir("mixhost_");
  ASSERT_FALSE(dir.path.empty());
  twinmix_test::HandOverFigures figures;
  twinmix_test::RunHandOverRace({97, 0, 10000, std::chrono::seconds(30), dir / "race.wav"}, &figures);
  EXPECT_GT(figures.handovers, 100u);
  RecordProperty("handovers", static_cast<int>(figures.handovers));
}

}  // namespace
