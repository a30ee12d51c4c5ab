// The host's media, made by our own code at start-up: the music loop of
// channel 0, the five effects of channel 1, and the sprites' pictures.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace host {

// The sound's fixed format: 8-bit unsigned mono at kRate, mixed in blocks of
// kBlock bytes (1/30 s: short enough for an effect to start promptly, long
// enough that the queued second block covers a late frame).
inline constexpr uint32_t kRate = 22050;
inline constexpr uint32_t kBlock = 735;

using Samples = std::vector<uint8_t>;

// A loop of two bars (2.4 s, under the 65,536 samples of one segment): bass,
// an arpeggio and a hi-hat. Peaks stay near half scale, leaving room for an
// effect on top.
Samples MusicLoop();

// The effects of keys space and 1 to 4.
enum Effect { kZap, kCoin, kBoom, kJump, kPowerUp, kEffects };
inline constexpr std::array<const char*, kEffects> kEffectNames = {"zap", "coin", "boom", "jump", "power-up"};

// One effect: its sound, then kEffectTail bytes of silence, so that the
// channel, which loops, stays quiet until the host hands it back to silence.
inline constexpr uint32_t kEffectTail = kRate / 4;
Samples EffectSound(Effect e);
// Bytes of the effect before its silent tail.
uint32_t EffectLength(const Samples& s);

// A sprite's picture: 0xAARRGGBB, premultiplied alpha, size x size.
struct Picture {
  int size = 0;
  std::vector<uint32_t> px;
};
inline constexpr int kSpriteKinds = 6;
Picture SpritePicture(int kind);

}  // namespace host
