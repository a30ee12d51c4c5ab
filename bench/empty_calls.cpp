// Empty out-of-line entries in a shared library of their own, called through
// the same linkage (the PLT) as the profiler's exports: the peer of the
// profiler benchmark.
#include <cstdint>

extern "C" __attribute__((visibility("default"), noinline)) void EMPTYBEGIN(uint16_t regionID) {
  asm volatile("" ::"r"(regionID) : "memory");
}
extern "C" __attribute__((visibility("default"), noinline)) void EMPTYEND(void) { asm volatile("" ::: "memory"); }
extern "C" __attribute__((visibility("default"), noinline)) void EMPTYTICK(uint16_t a, uint16_t b, uint32_t c,
                                                                           uint32_t d, uint32_t e) {
  asm volatile("" ::"r"(a), "r"(b), "r"(c), "r"(d), "r"(e) : "memory");
}
