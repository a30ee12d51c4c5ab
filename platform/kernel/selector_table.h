// The selector table as plain memory, for code on a hot path (the block
// mixer at interrupt time) that checks a record's far pointers once per call
// and wants no call into the layer for it. Entries are read exactly as
// w31::RangeValid and w31::ResolveLinear read them: lock-free and
// async-signal-safe. Only the layer's allocator writes the table; it
// publishes an entry by its size, stored last with release, so a reader that
// sees the size sees the base. (A reader racing with the release of the very
// selector it reads may see either; that is a use after free in the host.)
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/kernel.h"

namespace w31::selector_table {

// Selector = index << 3 | 7 (a local-table, ring-3 selector); index 0 is the
// null selector. 8192 entries cover every 16-bit selector value.
inline constexpr uint32_t kEntries = 8192;
inline constexpr uint16_t kSelectorLowBits = 7;

struct Entry {
  std::atomic<uintptr_t> base{0};
  std::atomic<uint32_t> size{0};  // bytes from base, the limit + 1; 0 while not present
  uint16_t run = 0;                // tiles in the run, kept on the first entry
};
static_assert(sizeof(void*) != 8 || sizeof(Entry) == 16, "an entry is found by a shift of the selector");

extern Entry g_table[kEntries];

// A selector's host base and size (its limit + 1), read once for several
// ranges; size 0 and false when the selector is not present.
inline bool Segment(uint16_t sel, uintptr_t* base, uint32_t* size) noexcept {
  *base = 0;
  *size = 0;
  // Entry 0, the null selector's, is never present.
  if ((sel & 7) != kSelectorLowBits) return false;
  const Entry& e = g_table[sel >> 3];
  *size = e.size.load(std::memory_order_acquire);
  *base = e.base.load(std::memory_order_relaxed);
  return *size != 0;
}

// Whether the n bytes at offset lie in a segment of this size. No range of
// one byte or more lies in a selector that is not present (size 0), so a
// caller that tests such ranges may leave Segment's result untested.
inline bool InLimit(uint32_t offset, uint32_t n, uint32_t size) noexcept { return uint64_t{offset} + n <= size; }

// Host address of the n bytes at sel:offset (32-bit offset), or null when the
// selector is not present or the range passes its limit.
inline void* Lookup(uint16_t sel, uint32_t offset, uint32_t n) noexcept {
  uintptr_t base;
  uint32_t size;
  if (!Segment(sel, &base, &size) || !InLimit(offset, n, size)) return nullptr;
  return reinterpret_cast<void*>(base + offset);
}

// The same for a range the caller knows to be valid; a range that is not
// takes the layer's protection fault, as ResolveLinear does.
inline void* Resolve(uint16_t sel, uint32_t offset, uint32_t n) {
  void* p = Lookup(sel, offset, n);
  return p ? p : ResolveLinear(sel, offset, n);
}

}  // namespace w31::selector_table
