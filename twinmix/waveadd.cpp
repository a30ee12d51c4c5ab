// waveadd: the block mixer. One pass over the block; the record is read at
// the start and written (two 16-bit stores) at the end.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "twinmix/twinmix.h"

namespace {

// A channel as the mixer reads it: samples through the selector of the read
// position, from the offset of the buffer start on.
struct Channel {
  const uint8_t* base;  // host address of the buffer start
  uint32_t start;       // its offset
  uint32_t length;
  uint32_t index;       // read position - start
};

bool OpenChannel(uint32_t buflen, uint32_t buf, uint32_t ptr, Channel* c) {
  const uint32_t start = OFFSETOF(buf);
  const uint32_t pos = OFFSETOF(ptr);
  if (buflen == 0 || uint64_t{start} + buflen > 0x10000 || pos < start || pos - start >= buflen) return false;
  if (!w31::RangeValid(SELECTOROF(ptr), start, buflen)) return false;
  *c = Channel{static_cast<const uint8_t*>(w31::ResolveLinear(SELECTOROF(ptr), start, buflen)), start, buflen,
               pos - start};
  return true;
}

const uint8_t* OpenVolumeTable(uint16_t sel, uint16_t offset) {
  // The offset is formed in 16 bits: the 256 entries must not wrap.
  if (uint32_t{offset} + 256 > 0x10000 || !w31::RangeValid(sel, offset, 256)) return nullptr;
  return static_cast<const uint8_t*>(w31::ResolveLinear(sel, offset, 256));
}

// The inner loop over a stretch in which neither channel wraps: per byte two
// samples, two volume entries and one sum-table entry.
void MixRunScalar(uint8_t* __restrict out, const uint8_t* __restrict s0, const uint8_t* __restrict s1,
                  uint32_t n, const uint8_t* __restrict vol0, const uint8_t* __restrict vol1,
                  const uint8_t* __restrict sum) {
  for (uint32_t k = 0; k < n; ++k) out[k] = sum[(uint32_t{vol1[s1[k]]} << 8) | vol0[s0[k]]];
}

// The same stretch 64 bytes at a time. Each volume table is four registers;
// two 128-entry byte permutes and a blend on bit 7 look up 64 samples. The
// sum table's entry is clamp(m0 + m1 - 128, 0, 255): with both samples moved
// to signed (xor 0x80) that is one saturating signed add, moved back.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void MixRunVbmi(
    uint8_t* __restrict out, const uint8_t* __restrict s0, const uint8_t* __restrict s1, uint32_t n,
    const uint8_t* __restrict vol0, const uint8_t* __restrict vol1, const uint8_t* __restrict sum) {
  const __m512i a0 = _mm512_loadu_si512(vol0), a1 = _mm512_loadu_si512(vol0 + 64);
  const __m512i a2 = _mm512_loadu_si512(vol0 + 128), a3 = _mm512_loadu_si512(vol0 + 192);
  const __m512i b0 = _mm512_loadu_si512(vol1), b1 = _mm512_loadu_si512(vol1 + 64);
  const __m512i b2 = _mm512_loadu_si512(vol1 + 128), b3 = _mm512_loadu_si512(vol1 + 192);
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  uint32_t k = 0;
  for (; k + 64 <= n; k += 64) {
    const __m512i x0 = _mm512_loadu_si512(s0 + k);
    const __m512i x1 = _mm512_loadu_si512(s1 + k);
    const __m512i m0 = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x0), _mm512_permutex2var_epi8(a0, x0, a1),
                                              _mm512_permutex2var_epi8(a2, x0, a3));
    const __m512i m1 = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x1), _mm512_permutex2var_epi8(b0, x1, b1),
                                              _mm512_permutex2var_epi8(b2, x1, b3));
    const __m512i r = _mm512_xor_si512(
        _mm512_adds_epi8(_mm512_xor_si512(m0, bias), _mm512_xor_si512(m1, bias)), bias);
    _mm512_storeu_si512(out + k, r);
  }
  MixRunScalar(out + k, s0 + k, s1 + k, n - k, vol0, vol1, sum);
}

bool VectorPathAvailable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
}

}  // namespace

bool MixVectorPath = VectorPathAvailable();

namespace {

void StoreOffsetHalf(MIXERINFO* mi, size_t field, uint32_t offset) {
  const auto half = static_cast<uint16_t>(offset);
  std::memcpy(reinterpret_cast<uint8_t*>(mi) + field, &half, sizeof half);  // one 16-bit store
}

}  // namespace

void MixSampleBlocks(MixerInfoPtr infoptr) {
  MIXERINFO* mi = static_cast<MIXERINFO*>(ResolveFar(infoptr.as<void>(), sizeof(MIXERINFO)));

  // The record is checked once against the selector table, never per byte.
  const uint32_t count = mi->audioblklen;
  const uint32_t block = mi->curblockptr;
  if (count == 0 || !w31::RangeValid(SELECTOROF(block), OFFSETOF(block), count)) return;
  auto* out = static_cast<uint8_t*>(w31::ResolveLinear(SELECTOROF(block), OFFSETOF(block), count));

  Channel c0, c1;
  const uint16_t volsel = SELECTOROF(mi->chan0volptr);  // serves both tables
  const uint8_t* vol0 = OpenVolumeTable(volsel, OFFSETOF(mi->chan0volptr));
  const uint8_t* vol1 = OpenVolumeTable(volsel, OFFSETOF(mi->chan1volptr));
  const bool tableBuilt = w31::RangeValid(SampleAddTable.selector(), SampleAddTable.offset(), 0x10000);
  if (!OpenChannel(mi->chan0buflen, mi->chan0buf, mi->chan0ptr, &c0) ||
      !OpenChannel(mi->chan1buflen, mi->chan1buf, mi->chan1ptr, &c1) || !vol0 || !vol1 || !tableBuilt) {
    std::memset(out, 128, count);  // silence; the read positions stay
    return;
  }
  const auto* sum = static_cast<const uint8_t*>(
      w31::ResolveLinear(SampleAddTable.selector(), SampleAddTable.offset(), 0x10000));

  // Stretches between wraps: the end-of-buffer tests leave the inner loop.
  for (uint32_t left = count; left > 0;) {
    const uint32_t n = std::min({left, c0.length - c0.index, c1.length - c1.index});
    (MixVectorPath ? MixRunVbmi : MixRunScalar)(out, c0.base + c0.index, c1.base + c1.index, n, vol0, vol1, sum);
    out += n;
    left -= n;
    c0.index += n;
    if (c0.index == c0.length) c0.index = 0;
    c1.index += n;
    if (c1.index == c1.length) c1.index = 0;
  }

  StoreOffsetHalf(mi, offsetof(MIXERINFO, chan0ptr), c0.start + c0.index);
  StoreOffsetHalf(mi, offsetof(MIXERINFO, chan1ptr), c1.start + c1.index);
}
