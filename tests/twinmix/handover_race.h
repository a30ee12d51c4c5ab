// The hand-over race, run by the player's tests (briefly) and by the stress
// program (a million times): the file device runs flat out on its own thread
// and hands each played block back through the interrupt line, where TWINMIX
// refills it, while the host hands channel 0 over to another buffer as fast
// as the protocol allows. Every block must come wholly from one buffer, and
// every hand-over shows as a change of value at a block boundary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mixhost.h"
#include "support/wav.h"

namespace twinmix_test {

struct HandOverRace {
  uint32_t block;      // bytes mixed into each block
  uint64_t handovers;  // stop after this many hand-overs taken, or
  uint64_t blocks;     // after this many blocks played (0: not a limit)
  std::chrono::seconds budget;
  std::string out;  // the WAV file the device writes (removed afterwards)
};

struct HandOverFigures {
  uint64_t handovers = 0, blocks = 0;
  double seconds = 0;
};

// Runs the race and checks what the device played; figures in *figures.
inline void RunHandOverRace(const HandOverRace& race, HandOverFigures* figures) {
  w31::mm::WaveDriverConfig file;
  file.driver = "wavfile";
  file.wavfile.path = race.out;
  ASSERT_TRUE(w31::mm::SelectWaveDriver(file));
  std::string error;
  auto host = mixhost::Host::Create(&error);
  ASSERT_TRUE(host) << error;
  host->SetBlockLength(race.block);
  // Buffers of one value each, of lengths that never line up with the block.
  std::vector<std::pair<FarPtr<uint8_t>, uint32_t>> buffers;
  for (int v = 0; v < 8; ++v) {
    const uint32_t len = 1 + 37 * v;
    buffers.emplace_back(host->Keep(mixhost::Samples(len, static_cast<uint8_t>(10 + 20 * v))), len);
  }
  constexpr uint8_t kFirst = 5;  // the channel's own samples, before any hand-over
  host->SetChannel(0, mixhost::Samples(50, kFirst));
  ASSERT_TRUE(host->Start(22050, &error)) << error;

  const auto start = std::chrono::steady_clock::now(), end = start + race.budget;
  const auto more = [&] {
    return (!race.handovers || figures->handovers < race.handovers) &&
           (!race.blocks || host->Stats().blocksPlayed < race.blocks) && std::chrono::steady_clock::now() < end;
  };
  while (more()) {
    const auto& [buf, len] = buffers[figures->handovers % buffers.size()];
    if (host->HandOver(0, buf, len)) ++figures->handovers;
  }
  while (host->HandOverPending(0) && std::chrono::steady_clock::now() < end) {}
  ASSERT_FALSE(host->HandOverPending(0)) << "the last hand-over was never taken";
  figures->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const w31::mm::WaveStats stats = host->Stop();
  figures->blocks = stats.blocksPlayed;
  host.reset();
  if (race.handovers) {
    ASSERT_EQ(figures->handovers, race.handovers) << "the run stopped at its deadline";
  }
  if (race.blocks) {
    ASSERT_GE(figures->blocks, race.blocks) << "the run stopped at its deadline";
  }

  const std::vector<uint8_t> played = testing_support::ReadU8Wav(race.out);
  std::remove(race.out.c_str());
  ASSERT_EQ(played.size(), stats.bytesPlayed);
  ASSERT_EQ(played.size() % race.block, 0u);
  // Consecutive hand-overs name different buffers, so each one taken shows
  // as a change of value at a block boundary. The two blocks queued first
  // are silence, and so is whatever the device plays once the mixer is done.
  uint64_t changes = 0;
  uint8_t previous = kFirst;
  std::set<uint8_t> seen;
  for (size_t b = 2; b < played.size() / race.block; ++b) {
    const uint8_t first = played[b * race.block];
    if (first == 128) break;
    for (size_t k = 1; k < race.block; ++k)
      ASSERT_EQ(played[b * race.block + k], first) << "block " << b << " mixes two buffers";
    if (first != previous) ++changes, seen.insert(first);
    previous = first;
  }
  EXPECT_EQ(seen.size(), buffers.size()) << "every buffer was played";
  EXPECT_EQ(changes, figures->handovers);
}

}  // namespace twinmix_test
