// What w31-host --music-volume 70 --effects-volume 100 mixes, for the tests
// that compare its sound: two silent blocks, then the music at 70% and the
// effects at 100% from the blocks the mixer took them at, each effect at
// its cue in the host's script.
#pragma once

#include <algorithm>
#include <cstdint>

#include "media.h"
#include "mixhost.h"

namespace host_test {

constexpr uint32_t B = host::kBlock;

inline uint8_t Mix(int a, int b) { return static_cast<uint8_t>(std::clamp(a + b - 128, 0, 255)); }

struct HostMix {
  HostMix() {
    mixhost::BuildVolumeTable(vol0, 70);
    mixhost::BuildVolumeTable(vol1, 100);
  }
  // The music alone at sample n (from the third block on).
  uint8_t MusicAt(uint32_t n) const { return vol0[music[(n - 2 * B) % music.size()]]; }

  const host::Samples music = host::MusicLoop();
  uint8_t vol0[256], vol1[256];
};

struct Cue {
  double at;  // seconds into the run
  host::Effect effect;
};
inline constexpr Cue kCues[] = {
    {0.25, host::kZap}, {0.60, host::kCoin}, {0.95, host::kBoom}, {1.35, host::kJump}, {1.70, host::kPowerUp}};

}  // namespace host_test
