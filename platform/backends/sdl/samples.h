// The samples handed to the sound card: our 8-bit unsigned blocks widened to
// signed 16-bit at the device's edge. In unsigned 8-bit a zero byte is the
// most negative level; in signed 16-bit it is silence, so whatever a sound
// server or SDL fills in on its own (a gap, the start of a stream) is quiet.
#pragma once

#include <cstdint>

namespace w31::mm {

// out[k] = (in[k] - 128) * 256: the same level, exactly, in 16 bits.
inline void WidenToS16(const uint8_t* in, int16_t* out, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) out[k] = static_cast<int16_t>((in[k] - 128) * 256);
}

}  // namespace w31::mm
