// Internal to TWINMIX: the block mixer's kernels. MixSampleBlocks picks one
// at load, the best this processor runs; each gives the same bytes as the
// plain loop. The tests and the benchmark switch between them.
#pragma once

#include <cstdint>

enum MixKernel : uint8_t {
  MIX_SCALAR = 0,  // the two-table loop, any processor
  MIX_SSE41 = 1,   // x86: 16 bytes at a time, byte shuffles and blends (SSSE3, SSE4.1)
  MIX_AVX2 = 2,    // x86: the same on 32 bytes
  MIX_VBMI = 3,    // x86: 64 bytes at a time, 128-entry byte permutes (AVX-512 VBMI)
  MIX_NEON = 4,    // AArch64: 16 bytes at a time, 64-entry table lookups
  MIX_KERNELS = 5
};

// Per kernel, the length below which a block or stretch goes through the
// two-table loop instead: there the kernel's set-up (both volume tables into
// registers) costs more than it saves. bench_twinmix's BM_Crossover times
// the loop against each vector kernel at lengths up to 64 and prints where
// each starts to win; these are those lengths.
uint32_t MixKernelScalarBelow(uint8_t kernel);

// The kernel MixSampleBlocks uses for blocks that overlap none of the memory
// they are mixed from (an overlapping block always goes byte by byte).
extern uint8_t MixPath __attribute__((visibility("hidden")));

bool MixKernelSupported(uint8_t kernel);
const char* MixKernelName(uint8_t kernel);

// One stretch of n bytes in which neither channel wraps, in host memory that
// the output does not overlap. The vector kernels compute the sum table's
// entry (a saturating add) and do not read sum.
using MixRun = void (*)(uint8_t* out, const uint8_t* s0, const uint8_t* s1, uint32_t n, const uint8_t* vol0,
                        const uint8_t* vol1, const uint8_t* sum);
MixRun MixKernelRun(uint8_t kernel);
