// One million hand-overs on the real interrupt path: the file device runs flat
// out on its own thread and hands each played block back through the
// interrupt line, where TWINMIX refills it, while the host hands channel 0
// over to another buffer as fast as the protocol allows. Every block must
// come wholly from one buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "mixhost.h"
#include "stress.h"
#include "support/wav.h"

namespace {

constexpr uint64_t kHandOvers = 1'000'000;
constexpr uint32_t kBlock = 16;

TEST(Stress, AMillionHandOversAndNoTornBlock) {
  const std::string out = testing::TempDir() + "stress_handover_" + std::to_string(::getpid()) + ".wav";
  w31::mm::WaveDriverConfig file;
  file.driver = "wavfile";
  file.wavfile.path = out;
  ASSERT_TRUE(w31::mm::SelectWaveDriver(file));
  std::string error;
  auto host = mixhost::Host::Create(&error);
  ASSERT_TRUE(host) << error;
  host->SetBlockLength(kBlock);
  // Buffers of one value each, of lengths that never line up with the block.
  std::vector<std::pair<FarPtr<uint8_t>, uint32_t>> buffers;
  for (int v = 0; v < 8; ++v) {
    const uint32_t len = 1 + 37 * v;
    buffers.emplace_back(host->Keep(mixhost::Samples(len, static_cast<uint8_t>(10 + 20 * v))), len);
  }
  constexpr uint8_t kFirst = 5;  // the channel's own samples, before any hand-over
  host->SetChannel(0, mixhost::Samples(50, kFirst));
  ASSERT_TRUE(host->Start(22050, &error)) << error;

  const stress::Stopwatch clock;
  const stress::Deadline deadline(std::chrono::minutes(10));
  uint64_t handovers = 0;
  while (handovers < kHandOvers && !deadline.Passed()) {
    const auto& [buf, len] = buffers[handovers % buffers.size()];
    if (host->HandOver(0, buf, len)) ++handovers;
  }
  while (host->HandOverPending(0) && !deadline.Passed()) {
  }
  const double seconds = clock.Seconds();
  const w31::mm::WaveStats stats = host->Stop();
  host.reset();
  ASSERT_EQ(handovers, kHandOvers) << "the run stopped at its deadline";

  const std::vector<uint8_t> played = testing_support::ReadU8Wav(out);
  std::remove(out.c_str());
  ASSERT_EQ(played.size(), stats.bytesPlayed);
  ASSERT_EQ(played.size() % kBlock, 0u);
  // Consecutive hand-overs name different buffers, so each one taken shows
  // as a change of value at a block boundary. The two blocks queued first
  // are silence, and so is whatever the device plays once the mixer is done.
  uint64_t changes = 0;
  uint8_t previous = kFirst;
  std::set<uint8_t> seen;
  for (size_t b = 2; b < played.size() / kBlock; ++b) {
    const uint8_t first = played[b * kBlock];
    if (first == 128) break;
    for (size_t k = 1; k < kBlock; ++k) ASSERT_EQ(played[b * kBlock + k], first) << "block " << b << " mixes two buffers";
    if (first != previous) ++changes, seen.insert(first);
    previous = first;
  }
  EXPECT_EQ(seen.size(), buffers.size()) << "every buffer was played";
  EXPECT_EQ(changes, kHandOvers);
  char text[160];
  std::snprintf(text, sizeof text, "%llu hand-overs in %.1f s, %llu blocks, 0 torn",
                static_cast<unsigned long long>(handovers), seconds, static_cast<unsigned long long>(stats.blocksPlayed));
  stress::Figures("hand-overs", text);
}

}  // namespace
