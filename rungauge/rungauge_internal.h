// Internal to RUNGAUGE: the region table and the profiler's globals, shared
// by the control calls, the tick and the log (and read by the tests).
//
// Two contexts reach these: the host's calls, and the tick, which the timer
// runs at interrupt time on the host's thread, between any two of its
// instructions. The tick writes only MaxDuration, Duration, the current
// node's tickcount and ActualTicks; the host only stores into those (clears).
// Each of those stores and the tick's steps is one indivisible access: the
// globals are lock-free atomics, and a node's tickcount, a plain 32-bit
// count, is reached through std::atomic_ref wherever a tick may meet it.
// Where the tick cannot charge a node (SkipTick set, or no run) the counts
// are read plainly, so that the read-out can copy them as whole vectors.
// SkipTick guards every change of the current region.
#pragma once

#include <atomic>
#include <cstdint>

#include "rungauge/rungauge.h"

typedef struct tagRegionNode {
  uint32_t nodeID;      // its own index in NodeArray
  uint32_t tickcount;   // ticks charged since the last clear
  const char* nameptr;  // the host's string, or null: unnamed
} RegionNode;
typedef RegionNode* RegionNodePtr;

inline constexpr uint16_t kNodes = 32;
inline constexpr uint16_t kStackDepth = 32;

extern RegionNode NodeArray[kNodes];
extern RegionNodePtr NodePtrStack[kStackDepth];
extern uint16_t StackInx;
extern std::atomic<RegionNodePtr> ActiveNodePtr;
extern std::atomic<uint8_t> SkipTick;
extern uint16_t TimerID;
extern uint32_t Granularity;
extern std::atomic<uint32_t> Duration;
extern std::atomic<uint32_t> MaxDuration;
extern std::atomic<uint32_t> ActualTicks;
extern char RootNodeName[10];

// The path table (our addition): each path is its parent's index and its
// innermost region, added by the tick the first time it charges a tick with
// that path open; a parent always comes before its children. PathTicks[n]
// counts the ticks charged with path n open, PathTicks[kOverflow] those
// whose path found the table full. PathSlot[level] caches, for each level
// of the stack (0 for the region current with none open, up to 32), the
// path open there: a begin marks its new level unknown and the next tick
// finds it, so a tick in the steady state only reads the cache and counts.
// FirstChild and NextSibling chain each path's children for that search.
inline constexpr uint16_t kPaths = RGAUGE_PATHS;
inline constexpr uint16_t kOverflow = kPaths;     // PathTicks' last entry
inline constexpr uint16_t kNoPath = 0xFFFE;       // a level with no region yet (a null node)
inline constexpr uint16_t kPathUnknown = 0xFFFF;  // a level the tick has yet to find
inline constexpr uint16_t kLevels = kStackDepth + 1;
static_assert(kPaths < kNoPath && RGAUGE_NOPARENT == kPathUnknown);

struct PathKey {
  uint16_t parent;  // RGAUGE_NOPARENT for a path of one region
  uint8_t region;
  uint8_t depth;
};
extern PathKey PathKeys[kPaths];
extern uint32_t PathTicks[kPaths + 1];
extern uint16_t PathsUsed;
extern uint16_t PathSlot[kLevels];
extern uint16_t FirstChild[kPaths + 1];  // [kPaths]: the paths of one region
extern uint16_t NextSibling[kPaths];
extern uint32_t OverflowTotal[kNodes];  // per region, the overflow's ticks it was open for

// The counts and names again, in the read-out's own layout (its first 384
// bytes; the rest is not kept): the tick counts in both, the host's calls
// name and clear both, and the read-out copies this one as a memcpy would.
extern RGAUGECOUNTS CountsMirror;

// How the read-out moves the bytes: 16-byte moves (x86-64's baseline, or
// plain code elsewhere), 32-byte (AVX2) or 64-byte (AVX-512). Chosen at
// load, the best this processor runs; the tests switch between them.
enum CountsCopy : uint8_t { COPY_PLAIN = 0, COPY_AVX2 = 1, COPY_AVX512 = 2, COPY_PATHS = 3 };
extern uint8_t CopyPath;
bool CopyPathSupported(uint8_t path);

// The globals as the load-time start-up leaves them, before LIBMAIN: for a
// test or fuzz harness that loads the library afresh in one process.
inline void ClearToLoadState() {
  for (RegionNode& n : NodeArray) n.tickcount = 0, n.nameptr = nullptr, n.nodeID = 0;
  CountsMirror = RGAUGECOUNTS{};
  for (RegionNodePtr& p : NodePtrStack) p = nullptr;
  StackInx = 0;
  ActiveNodePtr = nullptr;
  TimerID = 0;
  Granularity = 1;
  Duration = 0;
  MaxDuration = 0;
  ActualTicks = 0;
  SkipTick = 0;
  for (uint32_t& t : PathTicks) t = 0;
  for (uint32_t& t : OverflowTotal) t = 0;
  for (uint16_t& c : FirstChild) c = kPathUnknown;
  for (uint16_t& s : PathSlot) s = kPathUnknown;
  PathsUsed = 0;
}
