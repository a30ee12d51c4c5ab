// waveadd: the block mixer. One pass over the block; the record is read at
// the start and written (two 16-bit stores) at the end.
//
// The record's far pointers are checked once per call against the
// platform's selector table (kernel.h), read inline: no call into the layer,
// and every check of the channels and volume tables folded into one test
// (the block has its own). The sum table's host address is the one taken
// when the library built it.
//
// The block is then mixed in stretches in which neither channel wraps, by
// the best kernel this processor has (on x86 AVX-512 VBMI, AVX2 or SSE4.1,
// on AArch64 NEON, else the two-table loop); the vector kernels finish a
// stretch themselves, with overlapping or masked vectors. A buffer shorter
// than a vector that wraps inside the block (a host's one-byte silence) is
// mixed from a local copy repeated a few hundred bytes long, so the
// stretches stay long. A stretch shorter than the kernel's own crossover
// (kKernels) goes through the two-table loop, which is faster there.
//
// The kernels read a stretch's samples before they store its bytes, and keep
// the volume tables in registers. A block that overlaps any memory it is
// mixed from (a channel buffer, a volume table, the sum table) would then
// come out otherwise than byte after byte; such a block is mixed byte after
// byte, each byte's samples read just before it is stored. So is a block
// shorter than the kernel's crossover, where the tests cost more than they
// save.
#include "twinmix/waveadd_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#define W31_X86 1
#include <immintrin.h>
#elif defined(__aarch64__)
#define W31_NEON 1
#include <arm_neon.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "twinmix/twinmix_internal.h"

namespace {

// A channel as the mixer reads it: samples through the selector of the read
// position, from the offset of the buffer start on.
struct Channel {
  const uint8_t* base;  // host address of the buffer start (or of its repeated copy)
  uint32_t length;      // bytes at base
  uint32_t index;       // read position - start, below length
};

// A far pointer of the record read as two 16-bit halves: a block mixed just
// before stored the offset half alone, and a 16-bit load takes it straight
// from that store where a 32-bit one would wait for it.
struct Far {
  uint16_t sel, off;
};
Far ReadFar(const MIXERINFO* mi, size_t field) {
  Far f;
  std::memcpy(&f.off, reinterpret_cast<const uint8_t*>(mi) + field, 2);
  std::memcpy(&f.sel, reinterpret_cast<const uint8_t*>(mi) + field + 2, 2);
  return f;
}

// The record's checks are differences, each negative exactly when its rule
// is broken (no operand reaches 2^33, so none overflows), or-ed together:
// the sign of the result says whether any rule is broken, in one test.
using Rule = int64_t;

// A selector's entry in the selector table, read whatever the selector's
// low bits (sel >> 3 always indexes the table): the low bits are a rule of
// their own (LowBitsOf), and a selector that is not present has size 0.
struct Seg {
  uintptr_t base;
  uint32_t size;
};
__attribute__((always_inline)) inline Seg SegOf(uint32_t sel) {
  const w31::SelectorEntry& e = w31::w31_descriptor_table_v1[sel >> 3];
  const uint32_t size = __atomic_load_n(&e.size, __ATOMIC_ACQUIRE);  // the base is published before the size
  return {__atomic_load_n(&e.base, __ATOMIC_RELAXED), size};
}

// Keeps what is or-ed (and-ed) so far in one register: the compiler would
// otherwise gather every difference into one tree at the end, and hold all
// their operands (two dozen values) until then, mostly on the stack.
template <class T>
__attribute__((always_inline)) inline void Fold(T& v) {
  asm("" : "+r"(v));
}

// Negative unless every selector and-ed into sels has the low bits of the
// table's own.
__attribute__((always_inline)) inline Rule LowBitsOf(uint32_t sels) { return Rule{sels & 7} - w31::kSelectorLowBits; }

// Negative unless the n bytes at offset lie in a segment of this size, n at
// least 1 (none does in a selector that is not present).
__attribute__((always_inline)) inline Rule Holds(uint32_t size, uint32_t offset, uint32_t n) {
  return (Rule{size} - offset - n) | (Rule{n} - 1);
}

// The sum table's host address, or null when it is not built: the address
// taken when the library built it, while SampleAddTable still holds the
// table it was taken for; else a lookup.
__attribute__((noinline)) const uint8_t* LookUpSumTable() {
  const Seg s = SegOf(SampleAddTable.selector());
  if ((Holds(s.size, SampleAddTable.offset(), 0x10000) | LowBitsOf(SampleAddTable.selector())) < 0) return nullptr;
  return reinterpret_cast<const uint8_t*>(s.base + SampleAddTable.offset());
}
__attribute__((always_inline)) inline const uint8_t* SumTableHost() {
  return __builtin_expect(SampleAddTable.raw == SampleAddBuilt, 1) ? SampleAddHost : LookUpSumTable();
}

// The count bytes at out and the n bytes at p (both at least 1) overlap when
// p - out lies in [1 - n, count - 1]: moved up by n - 1, one unsigned
// compare.
inline bool Overlaps(const uint8_t* out, uint32_t count, const uint8_t* p, uint32_t n) {
  const uintptr_t d = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(out);
  return d + (n - 1) < uintptr_t{count} + (n - 1);
}

// True when the block overlaps nothing it is mixed from (n0 and n1 bytes
// of the channels): then a kernel may take it.
inline bool Apart(const uint8_t* out, uint32_t count, const uint8_t* s0, uint32_t n0, const uint8_t* s1, uint32_t n1,
                  const uint8_t* vol0, const uint8_t* vol1, const uint8_t* sum) {
  return !Overlaps(out, count, s0, n0) && !Overlaps(out, count, s1, n1) && !Overlaps(out, count, vol0, 256) &&
         !Overlaps(out, count, vol1, 256) && !Overlaps(out, count, sum, 0x10000);
}

// Channels shorter than kStageMin that wrap inside the block are staged:
// repeated into a local buffer of a whole number of periods, at most
// kStageSize bytes.
constexpr uint32_t kStageMin = 64;
constexpr uint32_t kStageSize = 512;

void StageChannel(Channel* c, uint8_t* stage) {
  const uint32_t period = c->length;
  const uint32_t size = kStageSize / period * period;
  if (period == 1) {
    std::memset(stage, c->base[0], size);
  } else {
    std::memcpy(stage, c->base, period);
    for (uint32_t have = period; have < size; have *= 2) std::memcpy(stage + have, stage, std::min(have, size - have));
  }
  c->base = stage;
  c->length = size;
}

// ---------------------------------------------------------------- kernels

// Each kernel (and MixSampleBlocks) starts on a 64-byte line: its loops
// then fall on the same boundaries whatever code comes before it, in the
// library and in every program the mixer is linked into, so their speed
// does not move with the code around them.
#define W31_KERNEL_ALIGN __attribute__((aligned(64)))

// Byte after byte, for a block that may overlap what it is mixed from: no
// promise of disjoint memory, so every byte's five reads precede its store.
W31_KERNEL_ALIGN
void MixRunOrdered(uint8_t* out, const uint8_t* s0, const uint8_t* s1, uint32_t n, const uint8_t* vol0,
                   const uint8_t* vol1, const uint8_t* sum) {
  for (uint32_t k = 0; k < n; ++k) out[k] = sum[(uint32_t{vol1[s1[k]]} << 8) | vol0[s0[k]]];
}

// The inner loop over a stretch: per byte two samples, two volume entries
// and one sum-table entry.
W31_KERNEL_ALIGN
void MixRunScalar(uint8_t* __restrict out, const uint8_t* __restrict s0, const uint8_t* __restrict s1, uint32_t n,
                  const uint8_t* __restrict vol0, const uint8_t* __restrict vol1, const uint8_t* __restrict sum) {
  for (uint32_t k = 0; k < n; ++k) out[k] = sum[(uint32_t{vol1[s1[k]]} << 8) | vol0[s0[k]]];
}

// The vector kernels need no sum table: its entry clamp(m0 + m1 - 128, 0,
// 255) is, with both samples moved to signed (xor 0x80), one saturating
// signed add, moved back.

#if W31_X86
// 64 bytes at a time. Each volume table is four registers, moved to signed
// when loaded; two 128-entry byte permutes look up 64 samples, each under a
// mask: first entries 128-255 where the sample has bit 7 set (the others
// keep their sample, which is below 128), then entries 0-127 where it has
// not. The last part of a stretch goes through masked loads and a masked
// store. (A blend of two unmasked permutes, on a compare or through a GFNI
// affine that spreads bit 7 over its byte, ran slower here: bench_twinmix
// times such kernels beside this one.)
#define W31_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

struct TableVbmi {
  __m512i q0, q1, q2, q3;  // entries 0-63, 64-127, 128-191, 192-255
};

W31_VBMI inline TableVbmi LoadTableVbmi(const uint8_t* vol) {
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  return {_mm512_xor_si512(_mm512_loadu_si512(vol), bias), _mm512_xor_si512(_mm512_loadu_si512(vol + 64), bias),
          _mm512_xor_si512(_mm512_loadu_si512(vol + 128), bias), _mm512_xor_si512(_mm512_loadu_si512(vol + 192), bias)};
}

W31_VBMI inline __m512i VolumeVbmi(const TableVbmi& t, __m512i x) {
  const __mmask64 high = _mm512_movepi8_mask(x);
  const __mmask64 low = _mm512_testn_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(0x80)));
  const __m512i y = _mm512_mask2_permutex2var_epi8(t.q2, x, high, t.q3);
  return _mm512_mask2_permutex2var_epi8(t.q0, y, low, t.q1);
}

W31_VBMI inline __m512i MixVbmi(const TableVbmi& t0, const TableVbmi& t1, __m512i x0, __m512i x1) {
  return _mm512_xor_si512(_mm512_adds_epi8(VolumeVbmi(t0, x0), VolumeVbmi(t1, x1)),
                          _mm512_set1_epi8(static_cast<char>(0x80)));
}

W31_KERNEL_ALIGN
W31_VBMI void MixRunVbmi(uint8_t* __restrict out, const uint8_t* __restrict s0, const uint8_t* __restrict s1,
                         uint32_t n, const uint8_t* __restrict vol0, const uint8_t* __restrict vol1, const uint8_t*) {
  const TableVbmi t0 = LoadTableVbmi(vol0), t1 = LoadTableVbmi(vol1);
  uint32_t k = 0;
  for (; k + 64 <= n; k += 64)
    _mm512_storeu_si512(out + k, MixVbmi(t0, t1, _mm512_loadu_si512(s0 + k), _mm512_loadu_si512(s1 + k)));
  if (k < n) {
    const __mmask64 m = (uint64_t{1} << (n - k)) - 1;
    _mm512_mask_storeu_epi8(out + k, m,
                            MixVbmi(t0, t1, _mm512_maskz_loadu_epi8(m, s0 + k), _mm512_maskz_loadu_epi8(m, s1 + k)));
  }
}

// 32 bytes at a time (AVX2) or 16 (SSE4.1). A volume table is sixteen
// 16-entry pieces, each moved to signed (xor 0x80) when loaded. One byte
// shuffle per piece on the sample's low four bits and bit 7: a shuffle
// gives 0 where its index has bit 7 set, so the pieces of entries 0-127 see
// the sample as it is and those of 128-255 with bit 7 flipped, and the two
// halves meet in one or. Within a half, a blend tree on bits 4, 5 and 6
// (each moved up to bit 7, the bit a blend looks at, by byte adds: they
// leave the shuffle ports to the shuffles) picks the piece. A
// stretch's last part is one more vector ending at the stretch's end (its
// first bytes stored twice, alike). Under one vector each hands over to the
// two-table loop, which is the faster there (and well beyond: see kKernels).
#define W31_SSE41 __attribute__((target("ssse3,sse4.1")))

// One half of a table: pieces t[0] to t[7].
W31_SSE41 inline __m128i HalfSse41(const __m128i* t, __m128i ix, __m128i bit4, __m128i bit5, __m128i bit6) {
  const __m128i p0 = _mm_blendv_epi8(_mm_shuffle_epi8(t[0], ix), _mm_shuffle_epi8(t[1], ix), bit4);
  const __m128i p1 = _mm_blendv_epi8(_mm_shuffle_epi8(t[2], ix), _mm_shuffle_epi8(t[3], ix), bit4);
  const __m128i p2 = _mm_blendv_epi8(_mm_shuffle_epi8(t[4], ix), _mm_shuffle_epi8(t[5], ix), bit4);
  const __m128i p3 = _mm_blendv_epi8(_mm_shuffle_epi8(t[6], ix), _mm_shuffle_epi8(t[7], ix), bit4);
  return _mm_blendv_epi8(_mm_blendv_epi8(p0, p1, bit5), _mm_blendv_epi8(p2, p3, bit5), bit6);
}

// The volume-mapped samples of x, moved to signed.
W31_SSE41 inline __m128i VolumeSse41(const __m128i* t, __m128i x) {
  const __m128i ix = _mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0x8F)));
  const __m128i bit6 = _mm_add_epi8(x, x), bit5 = _mm_add_epi8(bit6, bit6), bit4 = _mm_add_epi8(bit5, bit5);
  return _mm_or_si128(HalfSse41(t, ix, bit4, bit5, bit6),
                      HalfSse41(t + 8, _mm_xor_si128(ix, _mm_set1_epi8(static_cast<char>(0x80))), bit4, bit5, bit6));
}

W31_SSE41 inline __m128i MixSse41(const __m128i* t0, const __m128i* t1, __m128i x0, __m128i x1) {
  return _mm_xor_si128(_mm_adds_epi8(VolumeSse41(t0, x0), VolumeSse41(t1, x1)), _mm_set1_epi8(static_cast<char>(0x80)));
}

W31_SSE41 inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
W31_SSE41 inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

W31_KERNEL_ALIGN
W31_SSE41 void MixRunSse41(uint8_t* __restrict out, const uint8_t* __restrict s0, const uint8_t* __restrict s1,
                           uint32_t n, const uint8_t* __restrict vol0, const uint8_t* __restrict vol1,
                           const uint8_t* __restrict sum) {
  if (n < 16) {
    MixRunScalar(out, s0, s1, n, vol0, vol1, sum);
    return;
  }
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i t0[16], t1[16];
  for (int j = 0; j < 16; ++j) {
    t0[j] = _mm_xor_si128(Load16(vol0 + 16 * j), bias);
    t1[j] = _mm_xor_si128(Load16(vol1 + 16 * j), bias);
  }
  uint32_t k = 0;
  for (; k + 16 <= n; k += 16) Store16(out + k, MixSse41(t0, t1, Load16(s0 + k), Load16(s1 + k)));
  if (k < n) Store16(out + n - 16, MixSse41(t0, t1, Load16(s0 + n - 16), Load16(s1 + n - 16)));
}

#define W31_AVX2 __attribute__((target("avx2")))

W31_AVX2 inline __m256i HalfAvx2(const __m256i* t, __m256i ix, __m256i bit4, __m256i bit5, __m256i bit6) {
  const __m256i p0 = _mm256_blendv_epi8(_mm256_shuffle_epi8(t[0], ix), _mm256_shuffle_epi8(t[1], ix), bit4);
  const __m256i p1 = _mm256_blendv_epi8(_mm256_shuffle_epi8(t[2], ix), _mm256_shuffle_epi8(t[3], ix), bit4);
  const __m256i p2 = _mm256_blendv_epi8(_mm256_shuffle_epi8(t[4], ix), _mm256_shuffle_epi8(t[5], ix), bit4);
  const __m256i p3 = _mm256_blendv_epi8(_mm256_shuffle_epi8(t[6], ix), _mm256_shuffle_epi8(t[7], ix), bit4);
  return _mm256_blendv_epi8(_mm256_blendv_epi8(p0, p1, bit5), _mm256_blendv_epi8(p2, p3, bit5), bit6);
}

W31_AVX2 inline __m256i VolumeAvx2(const __m256i* t, __m256i x) {
  const __m256i ix = _mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0x8F)));
  const __m256i bit6 = _mm256_add_epi8(x, x), bit5 = _mm256_add_epi8(bit6, bit6), bit4 = _mm256_add_epi8(bit5, bit5);
  return _mm256_or_si256(
      HalfAvx2(t, ix, bit4, bit5, bit6),
      HalfAvx2(t + 8, _mm256_xor_si256(ix, _mm256_set1_epi8(static_cast<char>(0x80))), bit4, bit5, bit6));
}

W31_AVX2 inline __m256i MixAvx2(const __m256i* t0, const __m256i* t1, __m256i x0, __m256i x1) {
  return _mm256_xor_si256(_mm256_adds_epi8(VolumeAvx2(t0, x0), VolumeAvx2(t1, x1)),
                          _mm256_set1_epi8(static_cast<char>(0x80)));
}

W31_AVX2 inline __m256i Load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
W31_AVX2 inline void Store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

W31_KERNEL_ALIGN
W31_AVX2 void MixRunAvx2(uint8_t* __restrict out, const uint8_t* __restrict s0, const uint8_t* __restrict s1,
                         uint32_t n, const uint8_t* __restrict vol0, const uint8_t* __restrict vol1,
                         const uint8_t* sum) {
  if (n < 32) {
    MixRunScalar(out, s0, s1, n, vol0, vol1, sum);
    return;
  }
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i t0[16], t1[16];
  for (int j = 0; j < 16; ++j) {
    t0[j] = _mm256_xor_si256(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vol0 + 16 * j))), bias);
    t1[j] = _mm256_xor_si256(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vol1 + 16 * j))), bias);
  }
  uint32_t k = 0;
  for (; k + 64 <= n; k += 64) {  // two at a time: each piece loaded once for both
    const __m256i a = MixAvx2(t0, t1, Load32(s0 + k), Load32(s1 + k));
    const __m256i b = MixAvx2(t0, t1, Load32(s0 + k + 32), Load32(s1 + k + 32));
    Store32(out + k, a);
    Store32(out + k + 32, b);
  }
  for (; k + 32 <= n; k += 32) Store32(out + k, MixAvx2(t0, t1, Load32(s0 + k), Load32(s1 + k)));
  if (k < n) Store32(out + n - 32, MixAvx2(t0, t1, Load32(s0 + n - 32), Load32(s1 + n - 32)));
}
#endif

#if W31_NEON
// 16 bytes at a time. Each volume table is four 64-entry pieces; a table
// lookup gives 0 and a table extension leaves its byte where the index is
// past the piece, so the sample minus 0, 64, 128 and 192 looks up the four
// in turn. A stretch's last part is one more vector ending at its end.
inline uint8x16_t VolumeNeon(const uint8x16x4_t* t, uint8x16_t x) {
  uint8x16_t r = vqtbl4q_u8(t[0], x);
  r = vqtbx4q_u8(r, t[1], vsubq_u8(x, vdupq_n_u8(64)));
  r = vqtbx4q_u8(r, t[2], vsubq_u8(x, vdupq_n_u8(128)));
  return vqtbx4q_u8(r, t[3], vsubq_u8(x, vdupq_n_u8(192)));
}

// The tables are moved to signed when loaded.
inline uint8x16_t MixNeon(const uint8x16x4_t* t0, const uint8x16x4_t* t1, uint8x16_t x0, uint8x16_t x1) {
  const int8x16_t sum = vqaddq_s8(vreinterpretq_s8_u8(VolumeNeon(t0, x0)), vreinterpretq_s8_u8(VolumeNeon(t1, x1)));
  return veorq_u8(vreinterpretq_u8_s8(sum), vdupq_n_u8(0x80));
}

W31_KERNEL_ALIGN
void MixRunNeon(uint8_t* __restrict out, const uint8_t* __restrict s0, const uint8_t* __restrict s1, uint32_t n,
                const uint8_t* __restrict vol0, const uint8_t* __restrict vol1, const uint8_t* __restrict sum) {
  if (n < 16) {
    MixRunScalar(out, s0, s1, n, vol0, vol1, sum);
    return;
  }
  const uint8x16_t bias = vdupq_n_u8(0x80);
  uint8x16x4_t t0[4], t1[4];
  for (int j = 0; j < 4; ++j) {
    t0[j] = vld1q_u8_x4(vol0 + 64 * j);
    t1[j] = vld1q_u8_x4(vol1 + 64 * j);
    for (int q = 0; q < 4; ++q) {
      t0[j].val[q] = veorq_u8(t0[j].val[q], bias);
      t1[j].val[q] = veorq_u8(t1[j].val[q], bias);
    }
  }
  uint32_t k = 0;
  for (; k + 16 <= n; k += 16) vst1q_u8(out + k, MixNeon(t0, t1, vld1q_u8(s0 + k), vld1q_u8(s1 + k)));
  if (k < n) vst1q_u8(out + n - 16, MixNeon(t0, t1, vld1q_u8(s0 + n - 16), vld1q_u8(s1 + n - 16)));
}
#endif

// Each kernel with the length below which the two-table loop is the faster
// (waveadd_internal.h), as bench_twinmix's BM_Crossover found it on a processor that
// has the kernel; the NEON kernel's has not been timed on one. For the loop
// itself it is where a block starts to pay for the tests that let it go
// straight to the loop without the byte-by-byte wrap checks.
struct Kernel {
  MixRun run;
  uint32_t scalarBelow;
};
#if W31_X86
const Kernel kKernels[MIX_KERNELS] = {
    {MixRunScalar, 32}, {MixRunSse41, 192}, {MixRunAvx2, 52}, {MixRunVbmi, 8}, {nullptr, 0}};
#elif W31_NEON
const Kernel kKernels[MIX_KERNELS] = {{MixRunScalar, 32}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {MixRunNeon, 32}};
#else
const Kernel kKernels[MIX_KERNELS] = {{MixRunScalar, 32}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
#endif

uint8_t BestMixPath() {
  for (uint8_t k = MIX_KERNELS; k-- > 0;)
    if (MixKernelSupported(k)) return k;
  return MIX_SCALAR;
}

// A block of the kernel's scalarBelow or more, in stretches between wraps
// (the end-of-buffer tests leave the inner loop), through the kernel chosen
// unless it overlaps what it is mixed from; a stretch shorter than the
// kernel's scalarBelow (where a channel wraps) through the two-table loop. Out of
// line: its local buffers stay off the path of a short block. The channels
// come as plain values (a structure passed by value would be stored in
// parts and loaded whole, which stalls) and their new read positions go
// back as the result.
struct Positions {
  uint32_t index0, index1;
};
__attribute__((noinline)) Positions MixBlock(uint8_t* out, uint32_t count, const uint8_t* base0, uint32_t length0,
                                             uint32_t index0, const uint8_t* base1, uint32_t length1, uint32_t index1,
                                             const uint8_t* vol0, const uint8_t* vol1, const uint8_t* sum) {
  Channel c0{base0, length0, index0}, c1{base1, length1, index1};
  MixRun run = MixRunOrdered, shortRun = MixRunOrdered;
  uint32_t below = 0;
  uint8_t stage0[kStageSize], stage1[kStageSize];
  if (Apart(out, count, c0.base, c0.length, c1.base, c1.length, vol0, vol1, sum)) {
    run = kKernels[MixPath].run;
    below = kKernels[MixPath].scalarBelow;
    shortRun = MixRunScalar;
    if (c0.length < kStageMin && count > c0.length - c0.index) StageChannel(&c0, stage0);
    if (c1.length < kStageMin && count > c1.length - c1.index) StageChannel(&c1, stage1);
  }
  uint32_t i0 = c0.index, i1 = c1.index;
  for (uint32_t left = count; left > 0;) {
    const uint32_t n = std::min({left, c0.length - i0, c1.length - i1});
    (n < below ? shortRun : run)(out, c0.base + i0, c1.base + i1, n, vol0, vol1, sum);
    out += n;
    left -= n;
    i0 += n;
    if (i0 == c0.length) i0 = 0;
    i1 += n;
    if (i1 == c1.length) i1 = 0;
  }
  // A staged channel's position is taken back into its own buffer.
  return {c0.length != length0 ? i0 % length0 : i0, c1.length != length1 ? i1 % length1 : i1};
}

void StoreOffsetHalf(MIXERINFO* mi, size_t field, uint32_t offset) {
  const auto half = static_cast<uint16_t>(offset);
  std::memcpy(reinterpret_cast<uint8_t*>(mi) + field, &half, sizeof half);  // one 16-bit store
}

}  // namespace

bool MixKernelSupported(uint8_t kernel) {
#if W31_X86
  __builtin_cpu_init();
  switch (kernel) {
    case MIX_SCALAR: return true;
    case MIX_SSE41: return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    case MIX_AVX2: return __builtin_cpu_supports("avx2");
    case MIX_VBMI: return __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    default: return false;
  }
#else
  // Every AArch64 processor has NEON (Advanced SIMD).
  return kernel < MIX_KERNELS && kKernels[kernel].run != nullptr;
#endif
}

const char* MixKernelName(uint8_t kernel) {
  static const char* const kNames[MIX_KERNELS] = {"scalar", "sse4.1", "avx2", "avx512vbmi", "neon"};
  return kernel < MIX_KERNELS ? kNames[kernel] : "none";
}

MixRun MixKernelRun(uint8_t kernel) { return kernel < MIX_KERNELS ? kKernels[kernel].run : nullptr; }

uint32_t MixKernelScalarBelow(uint8_t kernel) { return kernel < MIX_KERNELS ? kKernels[kernel].scalarBelow : 0; }

namespace {

// The kernel TWINMIX_KERNEL names (waveprm.h), when this processor runs
// it; else the best it runs, with one line on standard error when the name
// was set but cannot be used.
uint8_t LoadMixPath() {
  const uint8_t best = BestMixPath();
  const char* name = std::getenv("TWINMIX_KERNEL");
  if (name == nullptr || *name == '\0') return best;
  uint8_t k = 0;
  while (k < MIX_KERNELS && std::strcmp(name, MixKernelName(k)) != 0) ++k;
  if (k == MIX_KERNELS && std::strcmp(name, "sse41") == 0) k = MIX_SSE41;
  if (k < MIX_KERNELS && MixKernelSupported(k)) return k;
  if (k < MIX_KERNELS) {
    std::fprintf(stderr, "twinmix: TWINMIX_KERNEL=%s: this processor cannot run that kernel; using %s\n", name,
                 MixKernelName(best));
  } else {
    // The names in a fixed buffer: the library needs no allocator.
    char names[128] = "";
    size_t used = 0;
    for (uint8_t j = 0; j < MIX_KERNELS && used < sizeof names; ++j)
      used += static_cast<size_t>(
          std::snprintf(names + used, sizeof names - used, "%s%s", j ? ", " : "", MixKernelName(j)));
    std::fprintf(stderr, "twinmix: TWINMIX_KERNEL=%s names no mixer kernel (%s); using %s\n", name, names,
                 MixKernelName(best));
  }
  return best;
}

}  // namespace

uint8_t MixPath = LoadMixPath();

void MixSampleBlocks(MixerInfoPtr infoptr) {
  MixSampleBlocks(static_cast<MIXERINFO*>(w31::ResolveLinear(infoptr.selector(), infoptr.offset(), sizeof(MIXERINFO))));
}

W31_KERNEL_ALIGN
void MixSampleBlocks(MIXERINFO* mi) {
  // The record is read once, field by field, and checked against the
  // selector table with two branches: one for the block (nothing is written
  // without it) and one for all the rest (silence without it).
  const uint32_t count = mi->audioblklen;
  const uint32_t block = mi->curblockptr;  // one load: the callback has just stored it whole
  const Seg tgt = SegOf(SELECTOROF(block));
  if ((Holds(tgt.size, OFFSETOF(block), count) | LowBitsOf(SELECTOROF(block))) < 0) return;
  uint8_t* const out = reinterpret_cast<uint8_t*>(tgt.base + OFFSETOF(block));

  // Each channel: the read position inside the buffer (index = position -
  // start in 32 bits: a position before the start gives a huge index), the
  // buffer in its segment and ending at offset 65536 at most, so that every
  // read position fits the offset half.
  const uint32_t len0 = mi->chan0buflen, start0 = OFFSETOF(mi->chan0buf);
  const Far ptr0 = ReadFar(mi, offsetof(MIXERINFO, chan0ptr));
  const Seg seg0 = SegOf(ptr0.sel);
  const uint8_t* const b0 = reinterpret_cast<const uint8_t*>(seg0.base + start0);
  uint32_t i0 = ptr0.off - start0;
  const Rule end0 = Rule{start0} + len0;
  Rule rules = (Rule{len0} - 1 - i0) | (seg0.size - end0) | (0x10000 - end0);
  uint32_t sels = ptr0.sel;
  Fold(rules);

  const uint32_t len1 = mi->chan1buflen, start1 = OFFSETOF(mi->chan1buf);
  const Far ptr1 = ReadFar(mi, offsetof(MIXERINFO, chan1ptr));
  const Seg seg1 = SegOf(ptr1.sel);
  const uint8_t* const b1 = reinterpret_cast<const uint8_t*>(seg1.base + start1);
  uint32_t i1 = ptr1.off - start1;
  const Rule end1 = Rule{start1} + len1;
  rules |= (Rule{len1} - 1 - i1) | (seg1.size - end1) | (0x10000 - end1);
  sels &= ptr1.sel;
  Fold(rules);
  Fold(sels);

  // Both volume tables in the segment of chan0volptr. The offset of an
  // entry is formed in 16 bits: a table's 256 entries must not wrap.
  const Far volptr = ReadFar(mi, offsetof(MIXERINFO, chan0volptr));
  const uint32_t vol0off = volptr.off, vol1off = OFFSETOF(mi->chan1volptr);
  const Seg vols = SegOf(volptr.sel);
  const uint8_t* const vol0 = reinterpret_cast<const uint8_t*>(vols.base + vol0off);
  const uint8_t* const vol1 = reinterpret_cast<const uint8_t*>(vols.base + vol1off);
  const Rule volend = Rule{std::max(vol0off, vol1off)} + 256;
  rules |= (vols.size - volend) | (0x10000 - volend);
  sels &= volptr.sel;
  rules |= LowBitsOf(sels);

  const uint8_t* const sum = SumTableHost();
  if (__builtin_expect((rules | -Rule{sum == nullptr}) < 0, 0)) {
    std::memset(out, 128, count);  // silence; the read positions stay
    return;
  }

  const Kernel& kernel = kKernels[MixPath];
  if (count < kernel.scalarBelow) {
    // A short block goes byte after byte straight away: exact whatever it
    // overlaps, and cheaper than the tests that let a kernel take it.
    uint32_t k = 0;
    do {  // count is at least 1
      out[k] = sum[(uint32_t{vol1[b1[i1]]} << 8) | vol0[b0[i0]]];
      if (++i0 == len0) i0 = 0;
      if (++i1 == len1) i1 = 0;
    } while (++k < count);
  } else if (count < len0 - i0 && count < len1 - i1 &&
             Apart(out, count, b0 + i0, count, b1 + i1, count, vol0, vol1, sum)) {
    // Neither channel wraps inside the block (the usual case): one stretch,
    // straight to the kernel.
    kernel.run(out, b0 + i0, b1 + i1, count, vol0, vol1, sum);
    i0 += count;
    i1 += count;
  } else {
    const Positions p = MixBlock(out, count, b0, len0, i0, b1, len1, i1, vol0, vol1, sum);
    i0 = p.index0;
    i1 = p.index1;
  }
  StoreOffsetHalf(mi, offsetof(MIXERINFO, chan0ptr), start0 + i0);
  StoreOffsetHalf(mi, offsetof(MIXERINFO, chan1ptr), start1 + i1);
}
