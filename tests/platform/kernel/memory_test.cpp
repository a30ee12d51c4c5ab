// Segmented memory: selectors, tiling of huge blocks, limits, huge pointers,
// global memory handles and the huge array allocation.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "w31/kernel.h"
#include "kernel/selector_internal.h"

namespace {

// Each allocation here is checked from two sides: through far pointers, whose selector and offset
// go through ResolveFar and HugeAdd, and through the w31 selector calls, which report a selector's
// limit, whether a range is valid and how many selectors are in use. A huge block is seen as a run
// of selectors 8 apart over one stretch of host memory. Tests that count selectors compare with a
// count taken before they allocate, so whatever is already in use does not matter.
constexpr uint32_t kHuge = 200000;  // four tiles: 3 * 65536 + 3392

TEST(HugeBlock, TilesStepBySelectorIncrementAndCoverTheRestOfTheBlock) {
  HGLOBAL h = GlobalAlloc(GHND, kHuge);
  ASSERT_NE(h, 0);
  FarPtr<uint8_t> p = FarPtr<uint8_t>(GlobalLock(h));
  ASSERT_EQ(p.offset(), 0);
  uint8_t* host = ResolveFar(p, kHuge);  // the first selector reaches it all
  for (uint32_t i = 0; i < kHuge; ++i) ASSERT_EQ(host[i], 0) << "GMEM_ZEROINIT at " << i;

  const uint16_t s = p.selector();
  struct Tile {
    uint16_t sel;
    uint32_t limit;
  };
  // A tile's limit runs to the end of the whole block, not to the end of its own 64 KB: 199999,
  // 134463, 68927 and 3391. That is why the first selector alone can resolve all 200000 bytes.
  const Tile tiles[] = {{s, kHuge - 1},
                        {uint16_t(s + 8), kHuge - 65536 - 1},
                        {uint16_t(s + 16), kHuge - 2 * 65536 - 1},
                        {uint16_t(s + 24), 3391}};
  for (size_t t = 0; t < 4; ++t) {
    uint32_t limit = 0;
    ASSERT_TRUE(w31::SelectorLimit(tiles[t].sel, &limit)) << t;
    EXPECT_EQ(limit, tiles[t].limit) << t;
    EXPECT_EQ(w31::ResolveLinear(tiles[t].sel, 0, 1), host + t * 65536) << t;
  }
  EXPECT_FALSE(w31::RangeValid(uint16_t(s + 32), 0, 1)) << "no fifth tile";

  // The byte at offset 65535 of a tile, and the carry into the next selector.
  host[65535] = 0xAB;
  host[65536] = 0xCD;
  // The pointer is built at the last offset 16 bits can hold, so adding 1 must move to selector s
  // + 8 and offset 0. Without the carry it would wrap to the start of the same tile.
  FarPtr<uint8_t> last(s, 0xFFFF);
  EXPECT_EQ(*ResolveFar(last), 0xAB);
  FarPtr<uint8_t> next = HugeAdd(last, 1);
  EXPECT_EQ(next, FarPtr<uint8_t>(uint16_t(s + 8), 0));
  EXPECT_EQ(*ResolveFar(next), 0xCD);
  EXPECT_EQ(HugeAdd(p, 70000), FarPtr<uint8_t>(uint16_t(s + 8), 70000 - 65536));
  EXPECT_EQ(HugeAdd(next, -1), last) << "a negative step borrows from the selector";
  // 3 * 65536 + 3391 is 199999, the block's last byte, so the sum must land in the fourth selector
  // at offset 3391.
  EXPECT_EQ(ResolveFar(HugeAdd(p, 3 * 65536 + 3391)), host + kHuge - 1);

  EXPECT_TRUE(w31::RangeValid(s, 0, kHuge));
  EXPECT_FALSE(w31::RangeValid(s, 0, kHuge + 1));
  EXPECT_TRUE(w31::RangeValid(uint16_t(s + 24), 3391, 1));
  EXPECT_FALSE(w31::RangeValid(uint16_t(s + 24), 3392, 1));
  EXPECT_TRUE(w31::RangeValid(uint16_t(s + 24), 3392, 0)) << "an empty range at the end";

  EXPECT_EQ(GlobalUnlock(h), 0);
  EXPECT_EQ(GlobalFree(h), 0);
  EXPECT_FALSE(w31::RangeValid(s, 0, 1)) << "freed selectors are not present";
  EXPECT_EQ(GlobalFree(h), h) << "a second free fails";
}

TEST(GlobalMemory, LockCountsAndBadHandles) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 100);
  ASSERT_NE(h, 0);
  EXPECT_EQ(GlobalSize(h), 100u);
  // The handle doubles as the block's selector, and a second lock gives the same address; only the
  // count changes.
  EXPECT_EQ(GlobalLock(h), MAKELP(h, 0));
  EXPECT_EQ(GlobalLock(h), MAKELP(h, 0));
  EXPECT_NE(GlobalUnlock(h), 0) << "still locked once";
  EXPECT_EQ(GlobalUnlock(h), 0);
  EXPECT_EQ(GlobalUnlock(h), 0) << "unlock without a lock";
  EXPECT_EQ(GlobalFree(h), 0);

  EXPECT_EQ(GlobalAlloc(GHND, 0), 0);
  EXPECT_EQ(GlobalLock(0), 0u);
  // A handle that was never allocated gives a null pointer or a size of 0, not a fault.
  EXPECT_EQ(GlobalLock(0x1234), 0u);
  EXPECT_EQ(GlobalSize(0x1234), 0u);
}

TEST(GlobalMemory, ReleasesEverySelector) {
  const uint32_t before = w31::SelectorsInUse();
  std::vector<HGLOBAL> hs;
  for (uint32_t size : {1u, 65535u, 65536u, 65537u, 300000u}) hs.push_back(GlobalAlloc(GPTR, size));
  // One selector for each 64 KB begun: 65536 bytes still fit one, 65537 need two, and 300000 need
  // five (4 * 65536 + 37856).
  EXPECT_EQ(w31::SelectorsInUse(), before + 1 + 1 + 1 + 2 + 5);
  for (HGLOBAL h : hs) EXPECT_EQ(GlobalFree(h), 0);
  EXPECT_EQ(w31::SelectorsInUse(), before);
}

TEST(HugeArray, ZeroedAtOffsetZeroAndReleased) {
  const uint32_t before = w31::SelectorsInUse();
  FarPtr<uint8_t> t(HugeArrayNew(65536));
  EXPECT_EQ(t.offset(), 0);
  uint8_t* host = ResolveFar(t, 65536);
  // The OR is 0 only when the first and the last byte both are.
  EXPECT_EQ(host[0] | host[65535], 0);
  HugeArrayDelete(t);
  EXPECT_EQ(w31::SelectorsInUse(), before);
}

TEST(HugeArrayDeathTest, FailureEndsTheProgramWithAMessage) {
  // The call runs in a child process, because it ends the program instead of returning a null
  // pointer.
  EXPECT_DEATH(HugeArrayNew(0xFFFFFFF0u), "out of memory: huge array of 0xFFFFFFF0 bytes");
}

TEST(HostSelector, CoversAHostRangeAndFaultsPastItWithoutTouchingMemory) {
  // The range ends right at an inaccessible page: any touch past it would be
  // a segmentation fault, not the protection fault's message.
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* area =
      static_cast<uint8_t*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(::mprotect(area + page, page, PROT_NONE), 0);
  // The buffer's last byte is the last one before the closed page, so offset 100 is exactly the
  // first byte that may not be touched.
  uint8_t* buffer = area + page - 100;
  w31::HostSelector sel(buffer, 100);
  ASSERT_TRUE(sel);
  EXPECT_EQ(ResolveFar(sel.far<uint8_t>(99)), buffer + 99);
  EXPECT_FALSE(FarValid(sel.far<uint8_t>(99), 2));
  // The selector's value is not known beforehand, so four hex digits match it; offset 0x64 is 100
  // and limit 0x63 is 99.
  const std::string expected = "general protection fault: selector 0x[0-9A-F]{4} offset 0x00000064 limit 0x00000063";
  EXPECT_DEATH(*ResolveFar(sel.far<uint8_t>(100)) = 1, expected);
  // Bytes 50 to 100 go one past the limit of 99. The message gives the offset where the range
  // starts, 0x32, not the byte that fails.
  EXPECT_DEATH((void)ResolveFar(sel.far<uint8_t>(50), 51), "offset 0x00000032 limit 0x00000063");
  EXPECT_DEATH((void)ResolveFar(FarPtr<uint8_t>(0, 0)), "selector 0x0000 offset 0x00000000 \\(selector not present\\)");
  // The selector goes before the pages it describes are unmapped.
  sel.reset();
  ::munmap(area, 2 * page);
}

TEST(Kernel, AhShiftThroughOrdinal113) {
  HMODULE kernel = GetModuleHandle("KERNEL");
  ASSERT_NE(kernel, 0);
  // This entry's value is a number carried in place of an address: a shift of 3, and 1 << 3 is 8,
  // the step between a huge block's selectors.
  const auto byOrdinal = reinterpret_cast<uintptr_t>(GetProcAddress(kernel, MAKEINTRESOURCE(KERNEL_ORD_AHSHIFT)));
  EXPECT_EQ(static_cast<uint16_t>(byOrdinal), 3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(GetProcAddress(kernel, "__AHSHIFT")), byOrdinal);
  EXPECT_EQ(1u << byOrdinal, kAhIncr);
  EXPECT_EQ(GetProcAddress(kernel, MAKEINTRESOURCE(999)), nullptr);
  EXPECT_EQ(GetModuleHandle("kernel.exe"), kernel) << "names match without case or extension";
  EXPECT_LT(LoadLibrary("NOSUCHLIB"), 32);
}

}  // namespace
