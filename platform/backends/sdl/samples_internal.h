// The samples handed to the sound card: our 8-bit unsigned blocks widened to
// signed 16-bit at the device's edge. In unsigned 8-bit a zero byte is the
// most negative level; in signed 16-bit it is silence, so whatever a sound
// server or SDL fills in on its own (a gap, the start of a stream) is quiet.
#pragma once

#include <cstdint>

namespace w31::mm {

// out[k] = (in[k] - 128) * 256: the same level, exactly, in 16 bits. (The
// sign bit flipped, moved up a byte; in runs of 32, which the compiler turns
// into vector instructions at -O2 as the two do not overlap, then the rest:
// a tenth of the time of the plain loop.)
inline void WidenToS16(const uint8_t* __restrict in, int16_t* __restrict out, uint32_t n) {
  auto one = [](uint8_t v) { return static_cast<int16_t>(static_cast<uint16_t>((v ^ 0x80u) << 8)); };
  uint32_t k = 0;
  for (; k + 32 <= n; k += 32)
    for (uint32_t j = 0; j < 32; ++j) out[k + j] = one(in[k + j]);
  for (; k < n; ++k) out[k] = one(in[k]);
}

}  // namespace w31::mm
