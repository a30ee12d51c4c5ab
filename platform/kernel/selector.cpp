// The selector table: selector -> (host base, size). Readers are lock-free
// and async-signal-safe, inline in kernel.h; writers (allocation, release)
// take a mutex and run at task time only.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "w31/kernel.h"
#include "kernel/selector_internal.h"

// Trivially destructible on purpose: libraries' unload hooks free selectors
// while the process exits, after ordinary static destructors have run.
w31_SelectorEntry w31_descriptor_table_v1[W31_SELECTOR_ENTRIES];

namespace w31 {

namespace {

constexpr uint32_t kEntries = kSelectorEntries;
SelectorEntry* const g_table = w31_descriptor_table_v1;
// Tiles in the run, kept on the first entry; 0xFFFF on a later tile, 0 on
// a free entry. Written and read under the lock only.
uint16_t g_run[kEntries];

std::mutex g_table_lock;
uint32_t g_in_use = 0;

constexpr uint32_t IndexOf(uint16_t sel) { return sel >> 3; }
constexpr uint16_t SelectorOf(uint32_t index) { return static_cast<uint16_t>((index << 3) | kSelectorLowBits); }

bool ValidSelectorForm(uint16_t sel) { return (sel & 7) == kSelectorLowBits && IndexOf(sel) != 0; }

// Async-signal-safe hex into buf; returns chars written.
size_t Hex(char* buf, uint32_t v, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = kDigits[v & 0xF];
    v >>= 4;
  }
  return static_cast<size_t>(digits);
}

void Put(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void Put(const char* s) { Put(s, std::strlen(s)); }

}  // namespace

}  // namespace w31

using namespace w31;

void w31_ProtectionFault(uint16_t sel, uint32_t offset, uint32_t limit, bool present) noexcept {
  char buf[128];
  size_t n = 0;
  auto add = [&](const char* s) {
    size_t l = std::strlen(s);
    std::memcpy(buf + n, s, l);
    n += l;
  };
  add("general protection fault: selector 0x");
  n += Hex(buf + n, sel, 4);
  add(" offset 0x");
  n += Hex(buf + n, offset, 8);
  if (present) {
    add(" limit 0x");
    n += Hex(buf + n, limit, 8);
  } else {
    add(" (selector not present)");
  }
  buf[n++] = '\n';
  Put(buf, n);
  ::abort();
}

void w31_OutOfMemory(const char* what, uint32_t size) noexcept {
  char buf[16];
  Put("out of memory: ");
  Put(what);
  Put(" of 0x");
  Put(buf, Hex(buf, size, 8));
  Put(" bytes\n");
  ::abort();
}

uint16_t w31_AllocHostSelectors(void* base, uint32_t size) noexcept {
  if (size == 0) return 0;
  const uint64_t tiles64 = (uint64_t{size} + 0xFFFF) >> 16;
  if (tiles64 >= kEntries) return 0;
  const uint32_t tiles = static_cast<uint32_t>(tiles64);
  std::lock_guard lock(g_table_lock);
  // First fit over consecutive free entries.
  uint32_t runStart = 1, runLen = 0;
  for (uint32_t i = 1; i < kEntries && runLen < tiles; ++i) {
    if (__atomic_load_n(&g_table[i].size, __ATOMIC_RELAXED) != 0 || g_run[i] != 0) {
      runLen = 0;
      runStart = i + 1;
    } else {
      ++runLen;
    }
  }
  if (runLen < tiles) return 0;
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  for (uint32_t t = 0; t < tiles; ++t) {
    SelectorEntry& e = g_table[runStart + t];
    __atomic_store_n(&e.base, b + (uintptr_t{t} << 16), __ATOMIC_RELAXED);
    g_run[runStart + t] = t == 0 ? static_cast<uint16_t>(tiles) : 0xFFFF;
    __atomic_store_n(&e.size, size - (t << 16), __ATOMIC_RELEASE);  // present from here on
  }
  g_in_use += tiles;
  return SelectorOf(runStart);
}

void w31_FreeHostSelectors(uint16_t first) noexcept {
  if (!ValidSelectorForm(first)) return;
  std::lock_guard lock(g_table_lock);
  uint32_t index = IndexOf(first);
  if (__atomic_load_n(&g_table[index].size, __ATOMIC_RELAXED) == 0 || g_run[index] == 0xFFFF || g_run[index] == 0)
    return;
  const uint32_t tiles = g_run[index];
  for (uint32_t t = 0; t < tiles; ++t) {
    SelectorEntry& e = g_table[index + t];
    __atomic_store_n(&e.size, 0u, __ATOMIC_RELEASE);  // not present from here on
    __atomic_store_n(&e.base, uintptr_t{0}, __ATOMIC_RELAXED);
    g_run[index + t] = 0;
  }
  g_in_use -= tiles;
}

namespace w31 {

uint32_t SelectorsInUse() noexcept {
  std::lock_guard lock(g_table_lock);
  return g_in_use;
}

}  // namespace w31
