// The selector table as plain memory, for code on a hot path (the block
// mixer at interrupt time) that checks a record's far pointers once per call
// and wants no call into the layer for it. Entries are read exactly as
// w31::RangeValid and w31::ResolveLinear read them: lock-free and
// async-signal-safe. Only the layer's allocator writes the table.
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
  std::atomic<uint32_t> limit{0};
  std::atomic<bool> present{false};
  uint16_t run = 0;  // tiles in the run, kept on the first entry
};

extern Entry g_table[kEntries];

// A present selector's host base and limit (the highest valid offset), read
// once for several ranges; false when the selector is not present.
inline bool Segment(uint16_t sel, uintptr_t* base, uint32_t* limit) noexcept {
  // Entry 0, the null selector's, is never present.
  if ((sel & 7) != kSelectorLowBits) return false;
  const Entry& e = g_table[sel >> 3];
  if (!e.present.load(std::memory_order_acquire)) return false;
  *limit = e.limit.load(std::memory_order_relaxed);
  *base = e.base.load(std::memory_order_relaxed);
  return true;
}

inline bool InLimit(uint32_t offset, uint32_t n, uint32_t limit) noexcept {
  return uint64_t{offset} + n <= uint64_t{limit} + 1;
}

// Host address of the n bytes at sel:offset (32-bit offset), or null when the
// selector is not present or the range passes its limit.
inline void* Lookup(uint16_t sel, uint32_t offset, uint32_t n) noexcept {
  uintptr_t base;
  uint32_t limit;
  if (!Segment(sel, &base, &limit) || !InLimit(offset, n, limit)) return nullptr;
  return reinterpret_cast<void*>(base + offset);
}

// The same for a range the caller knows to be valid; a range that is not
// takes the layer's protection fault, as ResolveLinear does.
inline void* Resolve(uint16_t sel, uint32_t offset, uint32_t n) {
  void* p = Lookup(sel, offset, n);
  return p ? p : ResolveLinear(sel, offset, n);
}

}  // namespace w31::selector_table
