// GlobalAlloc and friends, and the run time's huge array allocation, over the
// selector table. Blocks never move, so a lock is only counted.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "kernel/global_internal.h"
#include "kernel/hooks_internal.h"
#include "w31/interrupt.h"
#include "w31/kernel.h"

namespace w31 {
namespace {

struct Block {
  void* memory = nullptr;
  uint32_t size = 0;
  uint16_t locks = 0;
};

// Indexed by the first selector's table index; trivially destructible (see
// the selector table).
Block g_blocks[8192];
std::mutex g_blocks_lock;
// Holds on each selector, by its table index (see global_internal.h).
constinit std::atomic<uint16_t> g_held[8192] = {};

bool AnyTileHeld(HGLOBAL h, uint32_t size) {
  const uint32_t tiles = (uint64_t{size} + 0xFFFF) >> 16;
  for (uint32_t t = 0; t < tiles && (h >> 3) + t < std::size(g_held); ++t)
    if (g_held[(h >> 3) + t].load(std::memory_order_acquire)) return true;
  return false;
}

Block* Find(HGLOBAL h) {
  if ((h & 7) != 7 || (h >> 3) == 0) return nullptr;
  Block& b = g_blocks[h >> 3];
  return b.memory ? &b : nullptr;
}

}  // namespace
}  // namespace w31

using namespace w31;
namespace fault = w31::fault;

HGLOBAL GlobalAlloc(uint16_t flags, uint32_t size) {
  if (size == 0 || fault::Take("GlobalAlloc")) return 0;
  void* memory = (flags & GMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (!memory) return 0;
  uint16_t sel = AllocHostSelectors(memory, size);
  if (!sel) {
    std::free(memory);
    return 0;
  }
  std::lock_guard lock(g_blocks_lock);
  g_blocks[sel >> 3] = Block{memory, size, 0};
  return sel;
}

LPVOID GlobalLock(HGLOBAL h) {
  std::lock_guard lock(g_blocks_lock);
  Block* b = Find(h);
  if (!b) return 0;
  ++b->locks;
  return MAKELP(h, 0);
}

BOOL16 GlobalUnlock(HGLOBAL h) {
  std::lock_guard lock(g_blocks_lock);
  Block* b = Find(h);
  if (!b || b->locks == 0) return 0;
  return --b->locks != 0;
}

HGLOBAL GlobalFree(HGLOBAL h) {
  void* memory;
  {
    // No callback of this thread queues the block between the look and the
    // free.
    w31::irq::Disable cli;
    std::lock_guard lock(g_blocks_lock);
    Block* b = Find(h);
    // A block a device is reading (a queued wave header or its data) stays.
    if (!b || AnyTileHeld(h, b->size)) return h;
    memory = b->memory;
    *b = Block{};
    FreeHostSelectors(h);
  }
  std::free(memory);
  return 0;
}

uint32_t GlobalSize(HGLOBAL h) {
  std::lock_guard lock(g_blocks_lock);
  Block* b = Find(h);
  return b ? b->size : 0;
}

void w31::HoldSelector(uint16_t sel) noexcept {
  if ((sel >> 3) < std::size(g_held)) g_held[sel >> 3].fetch_add(1, std::memory_order_acq_rel);
}

void w31::ReleaseSelector(uint16_t sel) noexcept {
  if ((sel >> 3) < std::size(g_held)) g_held[sel >> 3].fetch_sub(1, std::memory_order_acq_rel);
}

HPSTR HugeArrayNew(uint32_t size) {
  HGLOBAL h = GlobalAlloc(GHND, size ? size : 1);
  if (!h) OutOfMemory("huge array", size);
  return GlobalLock(h);
}

void HugeArrayDelete(HPSTR p) {
  HGLOBAL h = SELECTOROF(p);
  GlobalUnlock(h);
  GlobalFree(h);
}
