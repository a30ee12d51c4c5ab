#include "media.h"

#include <algorithm>
#include <cmath>

namespace host {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Samples are built as floats in [-1, 1] and stored once at the end.
using Wave = std::vector<float>;

uint8_t ToU8(float x) {
  const long v = std::lround(x * 127.0f) + 128;
  return static_cast<uint8_t>(std::clamp(v, 0L, 255L));
}

Samples Store(const Wave& w, uint32_t tail) {
  Samples s(w.size() + tail, 128);
  std::transform(w.begin(), w.end(), s.begin(), ToU8);
  return s;
}

double Note(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// A tiny deterministic noise source (xorshift), so every run sounds the same.
struct Noise {
  uint32_t state = 0x9E3779B9u;
  float Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state) / 2147483648.0f - 1.0f;
  }
};

// Adds a note of a band-limited-enough square (a few odd harmonics) or
// triangle to w at sample `at`, with a short attack and an exponential decay.
enum class Shape { kSquare, kTriangle, kSine };
void AddNote(Wave& w, size_t at, double seconds, double hz, float level, Shape shape, double decay) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  for (size_t i = 0; i < n && at + i < w.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double ph = 2 * kPi * hz * t;
    double v = 0;
    switch (shape) {
      case Shape::kSquare:
        for (int k = 1; k <= 7; k += 2) v += std::sin(k * ph) / k;
        v *= 4 / kPi * 0.8;
        break;
      case Shape::kTriangle: v = 2 / kPi * std::asin(std::sin(ph)); break;
      case Shape::kSine: v = std::sin(ph); break;
    }
    const double attack = std::min(1.0, t / 0.004);
    const double release = std::min(1.0, (seconds - t) / 0.01);
    w[at + i] += static_cast<float>(v * level * attack * release * std::exp(-t * decay));
  }
}

}  // namespace

Samples MusicLoop() {
  constexpr double kStep = 0.15;  // a sixteenth at 100 beats a minute
  constexpr int kSteps = 16;
  const size_t step = static_cast<size_t>(kStep * kRate);
  Wave w(step * kSteps, 0.0f);
  // A minor: Am, F, C, G under an arpeggio that climbs the chord.
  const int roots[4] = {45, 41, 48, 43};
  const int third[4] = {3, 4, 4, 4};
  Noise noise;
  for (int s = 0; s < kSteps; ++s) {
    const int bar = s / 4, root = roots[bar];
    const size_t at = s * step;
    if (s % 2 == 0) AddNote(w, at, kStep * 1.8, Note(root - 12 + 12 * (s % 4 == 2)), 0.30f, Shape::kSquare, 4.0);
    const int chord[4] = {0, third[bar], 7, 12};
    AddNote(w, at, kStep * 0.9, Note(root + 24 + chord[s % 4]), 0.20f, Shape::kTriangle, 9.0);
    // Hi-hat: noise through a crude high-pass, on every step, louder off the beat.
    const float hat = s % 2 ? 0.16f : 0.08f;
    float last = 0;
    for (size_t i = 0; i < kRate / 40; ++i) {
      const float x = noise.Next();
      w[at + i] += (x - last) * 0.5f * hat * std::exp(-static_cast<float>(i) / 90.0f);
      last = x;
    }
  }
  return Store(w, 0);
}

Samples EffectSound(Effect e) {
  Wave w;
  auto sweep = [&w](double seconds, double from, double to, Shape shape, float level, double decay) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    w.assign(n, 0.0f);
    double ph = 0;
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double hz = from * std::pow(to / from, t / seconds);  // exponential glide
      ph += 2 * kPi * hz / kRate;
      const double v = shape == Shape::kSquare ? (std::sin(ph) >= 0 ? 0.7 : -0.7) : std::sin(ph);
      const double release = std::min(1.0, (seconds - t) / 0.01);
      w[i] = static_cast<float>(v * level * release * std::exp(-t * decay) * std::min(1.0, t / 0.002));
    }
  };
  switch (e) {
    case kZap: sweep(0.18, 1800, 180, Shape::kSquare, 0.55f, 6.0); break;
    case kCoin:
      w.assign(static_cast<size_t>(0.20 * kRate), 0.0f);
      AddNote(w, 0, 0.05, Note(83), 0.45f, Shape::kSquare, 2.0);
      AddNote(w, static_cast<size_t>(0.05 * kRate), 0.15, Note(88), 0.45f, Shape::kSquare, 12.0);
      break;
    case kBoom: {
      w.assign(static_cast<size_t>(0.30 * kRate), 0.0f);
      Noise noise;
      float low = 0;
      for (size_t i = 0; i < w.size(); ++i) {
        const float t = static_cast<float>(i) / kRate;
        low += (noise.Next() - low) * (0.35f - t);  // darker as it fades
        w[i] = low * 1.1f * std::exp(-t * 9.0f) * std::min(1.0f, (0.30f - t) / 0.01f);
      }
      break;
    }
    case kJump: sweep(0.20, 260, 880, Shape::kSine, 0.6f, 3.0); break;
    case kPowerUp:
      w.assign(static_cast<size_t>(0.28 * kRate), 0.0f);
      for (int k = 0; k < 4; ++k) {
        const int steps[4] = {0, 4, 7, 12};
        AddNote(w, static_cast<size_t>(k * 0.07 * kRate), 0.07, Note(72 + steps[k]), 0.45f, Shape::kTriangle, 3.0);
      }
      break;
    case kEffects: break;
  }
  return Store(w, kEffectTail);
}

uint32_t EffectLength(const Samples& s) { return static_cast<uint32_t>(s.size() - kEffectTail); }

Picture SpritePicture(int kind) {
  // Shaded orbs and stars in six colours, lit from the top left.
  static constexpr uint32_t kColours[kSpriteKinds] = {0xFF5A5F, 0xFFC145, 0x4ADE80, 0x38BDF8, 0xC084FC, 0xF472B6};
  Picture p;
  p.size = kind % 2 ? 22 : 18;
  p.px.assign(size_t(p.size) * p.size, 0);
  const float r = p.size / 2.0f - 0.5f;
  const uint32_t c = kColours[kind % kSpriteKinds];
  const float cr = (c >> 16 & 255) / 255.0f, cg = (c >> 8 & 255) / 255.0f, cb = (c & 255) / 255.0f;
  const bool star = kind >= 3;
  for (int y = 0; y < p.size; ++y)
    for (int x = 0; x < p.size; ++x) {
      const float dx = x + 0.5f - p.size / 2.0f, dy = y + 0.5f - p.size / 2.0f;
      const float d = std::sqrt(dx * dx + dy * dy);
      float edge = r;
      if (star) {  // five points: the radius swings with the angle
        const float a = std::atan2(dy, dx);
        edge = r * (0.62f + 0.38f * std::pow(std::fabs(std::cos(2.5f * a + 0.3f)), 3.0f));
      }
      const float alpha = std::clamp(edge - d + 0.5f, 0.0f, 1.0f);
      if (alpha <= 0) continue;
      // Diffuse light from the top left, a highlight, a darker rim.
      const float lx = -0.5f, ly = -0.6f;
      const float nz = std::sqrt(std::max(0.0f, 1 - (d / r) * (d / r)));
      const float diffuse = std::clamp(0.35f + 0.65f * ((dx / r) * lx + (dy / r) * ly + nz * 0.6f), 0.15f, 1.2f);
      const float hdx = dx + r * 0.35f, hdy = dy + r * 0.35f;
      const float highlight = std::exp(-(hdx * hdx + hdy * hdy) / (r * r * 0.06f));
      auto chan = [&](float base) {
        const float v = std::clamp(base * diffuse + highlight * 0.8f, 0.0f, 1.0f) * alpha;
        return static_cast<uint32_t>(std::lround(v * 255));
      };
      p.px[size_t(y) * p.size + x] =
          static_cast<uint32_t>(std::lround(alpha * 255)) << 24 | chan(cr) << 16 | chan(cg) << 8 | chan(cb);
    }
  return p;
}

}  // namespace host
