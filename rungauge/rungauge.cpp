// rungauge: the region table, the sampling timer, the control calls and the
// results log.
#include <signal.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#define W31_X86_64 1
#include <immintrin.h>
#endif

#include "w31/interrupt.h"
#include "w31/kernel.h"
#include "w31/mmsystem.h"
#include "rungauge/rungauge_internal.h"
#include "w31/user.h"

alignas(64) RegionNode NodeArray[kNodes];  // on whole cache lines: four nodes a line
alignas(64) RGAUGECOUNTS CountsMirror;
RegionNodePtr NodePtrStack[kStackDepth];
uint16_t StackInx = 0;
std::atomic<RegionNodePtr> ActiveNodePtr{nullptr};
std::atomic<uint8_t> SkipTick{0};
uint16_t TimerID = 0;
uint32_t Granularity = 1;
std::atomic<uint32_t> Duration{0};
std::atomic<uint32_t> MaxDuration{0};
std::atomic<uint32_t> ActualTicks{0};
char RootNodeName[10] = "Root Node";
PathKey PathKeys[kPaths];
alignas(64) uint32_t PathTicks[kPaths + 1];
uint16_t PathsUsed = 0;
uint16_t PathSlot[kLevels];
uint16_t FirstChild[kPaths + 1];
uint16_t NextSibling[kPaths];
uint32_t OverflowTotal[kNodes];

namespace {

TIMECAPS timercaps;

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kRelease = std::memory_order_release;
constexpr auto kAcquire = std::memory_order_acquire;

// One tick's step of a counter. Only the tick adds to these, and nothing
// interrupts the tick (its signal is held off while it runs), so a load and a
// store are indivisible against the host, which only ever stores.
inline void Bump(std::atomic<uint32_t>& counter) { counter.store(counter.load(kRelaxed) + 1, kRelaxed); }
inline void Bump(uint32_t& count) {
  std::atomic_ref<uint32_t> counter(count);
  counter.store(counter.load(kRelaxed) + 1, kRelaxed);
}

// Clears a node's count as one store, whatever tick comes between.
inline void Clear(uint32_t& count) { std::atomic_ref<uint32_t>(count).store(0, kRelaxed); }

// Set while start or stop is inside the timer's calls, which take the
// timer's lock: a signal handler that interrupts them and starts or stops
// again would wait on that lock for ever.
volatile sig_atomic_t InTimerCalls = 0;

// True where start and stop must refuse: at interrupt time, or nested
// inside another start or stop on this thread.
bool Refused() { return InTimerCalls != 0 || w31::irq::InInterrupt(); }

void StackFault(const char* text) {
  _RGAUGESTOPPROFILING();
  MessageBox(0, text, "Run Gauge", MB_OK);
}

// The old platform's text mode: every line feed reaches the file as CR LF.
void WriteText(FILE* f, const char* text) {
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') std::fputc('\r', f);
    std::fputc(*p, f);
  }
}

__attribute__((format(printf, 2, 3))) void Print(FILE* f, const char* format, ...) {
  char line[256];  // the longest row is 30 + 16 + 100 characters
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  WriteText(f, line);
}

// The guard around the counter reset: SkipTick holds the tick off the
// counts, as begin and end do, while they are cleared. The tick runs on this
// thread, so the signal fences keep the compiler from moving the stores out
// from under it.
inline uint8_t HoldTick() {
  const uint8_t was = SkipTick.load(kRelaxed);
  SkipTick.store(1, kRelaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return was;
}
inline void ReleaseTick(uint8_t was) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  SkipTick.store(was, kRelease);
}

// The read-out copies CountsMirror, the counts and names kept in the copy's
// own layout beside NodeArray (the tick counts in both, the host's calls
// name and clear both), so that it moves the bytes as a memcpy does, with no
// gathering. It holds no guard: the tick never interrupts itself and runs
// whole between two instructions of this thread, and every tick that can
// change a count adds to Duration first, so a copy with the same Duration
// before and after it is whole; one a tick fell in is taken again, the tick
// charged as usual. The signal fences keep the compiler from moving the
// copy's loads across the two reads of Duration.

inline uint64_t ScalarsLow(uint32_t duration) {
  return uint64_t{duration} | uint64_t{ActualTicks.load(kRelaxed)} << 32;
}
inline uint64_t ScalarsHigh() {
  return uint64_t{Granularity} | uint64_t{TimerID != 0 ? 1u : 0u} << 32 | uint64_t{StackInx} << 48;
}
constexpr size_t kMirrored = offsetof(RGAUGECOUNTS, Duration);  // counts and names: 384 bytes
static_assert(kMirrored == 384 && sizeof(RGAUGECOUNTS) == 400);

inline void Store8(uint8_t* to, uint64_t value) { std::memcpy(to, &value, 8); }

// After a copy of the mirrored bytes begun at duration: false when a tick
// fell inside (the copy is to be taken again), else the scalars written.
inline bool Finish(uint8_t* to, uint32_t duration) {
  const uint64_t low = ScalarsLow(duration), high = ScalarsHigh();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (Duration.load(kRelaxed) != duration) return false;
  Store8(to + kMirrored, low);
  Store8(to + kMirrored + 8, high);
  return true;
}

inline uint32_t Begin() {
  const uint32_t duration = Duration.load(kRelaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return duration;
}

const uint8_t* Mirrored() { return reinterpret_cast<const uint8_t*>(&CountsMirror); }

#if W31_X86_64
#define W31_AVX2 __attribute__((target("avx2")))
#define W31_AVX512 __attribute__((target("avx512f")))

// x86-64's baseline: 16-byte moves, 24 of them. (In runs of four or eight
// loads then their stores, it came out 0.2-0.7 ns slower here.)
int16_t ReadCountsPlain(RGAUGECOUNTS* counts) {
  uint8_t* const to = reinterpret_cast<uint8_t*>(counts);
  for (;;) {
    const uint32_t duration = Begin();
#pragma GCC unroll 24
    for (size_t at = 0; at < kMirrored; at += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(Mirrored() + at)));
    if (Finish(to, duration)) return 1;
  }
}

W31_AVX2 int16_t ReadCountsAvx2(RGAUGECOUNTS* counts) {
  uint8_t* const to = reinterpret_cast<uint8_t*>(counts);
  for (;;) {
    const uint32_t duration = Begin();
#pragma GCC unroll 12
    for (size_t at = 0; at < kMirrored; at += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + at),
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(Mirrored() + at)));
    if (Finish(to, duration)) return 1;
  }
}

W31_AVX512 int16_t ReadCountsAvx512(RGAUGECOUNTS* counts) {
  uint8_t* const to = reinterpret_cast<uint8_t*>(counts);
  for (;;) {
    const uint32_t duration = Begin();
#pragma GCC unroll 6
    for (size_t at = 0; at < kMirrored; at += 64) _mm512_storeu_si512(to + at, _mm512_load_si512(Mirrored() + at));
    if (Finish(to, duration)) return 1;
  }
}
#else
int16_t ReadCountsPlain(RGAUGECOUNTS* counts) {
  uint8_t* const to = reinterpret_cast<uint8_t*>(counts);
  for (;;) {
    const uint32_t duration = Begin();
    std::memcpy(to, Mirrored(), kMirrored);
    if (Finish(to, duration)) return 1;
  }
}
#endif

// ---------------------------------------------------------------- paths
// Only the tick writes the table's keys, links and PathSlot's found levels;
// the host side writes PathSlot only to mark a level unknown, while SkipTick
// holds the tick off (or no timer runs), and clears the table only with no
// timer. The tick is never interrupted, so its own steps need no guard.

inline uint16_t NodeIndex(const RegionNode* node) { return static_cast<uint16_t>(node - NodeArray); }

// The path of region under parent (RGAUGE_NOPARENT: none), added when it is
// new and the table has room; kOverflow under an overflowed parent or when
// the table is full.
uint16_t ChildPath(uint16_t parent, uint16_t region) {
  if (parent == kOverflow) return kOverflow;
  const uint16_t list = parent == RGAUGE_NOPARENT ? kPaths : parent;
  for (uint16_t p = FirstChild[list]; p != kPathUnknown; p = NextSibling[p])
    if (PathKeys[p].region == region) return p;
  if (PathsUsed >= kPaths) return kOverflow;
  const uint16_t p = PathsUsed;
  PathKeys[p] = {parent, static_cast<uint8_t>(region),
                 static_cast<uint8_t>(parent == RGAUGE_NOPARENT ? 1 : PathKeys[parent].depth + 1)};
  Clear(PathTicks[p]);
  NextSibling[p] = FirstChild[list];
  FirstChild[list] = p;
  // Last: a read-out copies PathsUsed entries, and never interrupts a tick,
  // but the order keeps each entry whole before it counts.
  std::atomic_ref<uint16_t>(PathsUsed).store(static_cast<uint16_t>(p + 1), kRelaxed);
  return p;
}

// The node open at level of a stack whose top is level top.
inline const RegionNode* NodeAt(uint16_t level, uint16_t top) {
  return level < top ? NodePtrStack[level] : ActiveNodePtr.load(kRelaxed);
}

// The path open at level top, found from the deepest level below it whose
// path is known, each level's path cached on the way. A null node (a region
// past the table) adds no region: its level holds its parent's path.
__attribute__((noinline)) uint16_t FindPath(uint16_t top) {
  int known = top;
  while (known >= 0 && PathSlot[known] == kPathUnknown) --known;
  uint16_t path = known >= 0 ? PathSlot[known] : kNoPath;
  for (int level = known + 1; level <= top; ++level) {
    const RegionNode* node = NodeAt(static_cast<uint16_t>(level), top);
    if (node) path = ChildPath(path == kNoPath ? RGAUGE_NOPARENT : path, NodeIndex(node));
    PathSlot[level] = path;
  }
  return path;
}

// An overflowed tick's regions, each once, for their totals.
__attribute__((noinline)) void CountOverflowTotals(uint16_t top) {
  uint32_t open = 0;
  for (uint16_t level = 0; level <= top; ++level)
    if (const RegionNode* node = NodeAt(level, top)) open |= 1u << NodeIndex(node);
  for (; open; open &= open - 1) Bump(OverflowTotal[__builtin_ctz(open)]);
}

// One charged tick's path, top the stack's level.
inline void CountPath(uint16_t top) {
  uint16_t path = std::atomic_ref<uint16_t>(PathSlot[top]).load(kRelaxed);
  if (path >= kNoPath) path = FindPath(top);  // a level begun since the last tick
  Bump(PathTicks[path]);
  if (path == kOverflow) CountOverflowTotals(top);
}

// The table emptied, with no timer running.
void ClearPaths() {
  for (uint16_t& c : FirstChild) c = kPathUnknown;
  for (uint32_t& t : PathTicks) t = 0;
  for (uint32_t& t : OverflowTotal) t = 0;
  for (uint16_t& l : PathSlot) l = kPathUnknown;
  PathsUsed = 0;
}

uint8_t BestCopyPath() {
  return CopyPathSupported(COPY_AVX512) ? COPY_AVX512 : CopyPathSupported(COPY_AVX2) ? COPY_AVX2 : COPY_PLAIN;
}

}  // namespace

bool CopyPathSupported(uint8_t path) {
  if (path == COPY_PLAIN) return true;
#if W31_X86_64
  __builtin_cpu_init();
  if (path == COPY_AVX2) return __builtin_cpu_supports("avx2");
  if (path == COPY_AVX512) return __builtin_cpu_supports("avx512f");
#endif
  return false;
}

uint8_t CopyPath = BestCopyPath();

W31_EXPORT void _RGAUGESTOPPROFILING(void) {
  if (TimerID == 0 || Refused()) return;
  InTimerCalls = 1;
  SkipTick.store(1, kRelease);
  timeKillEvent(TimerID);
  timeEndPeriod(static_cast<uint16_t>(Granularity));
  TimerID = 0;
  InTimerCalls = 0;
}

W31_EXPORT void RGAUGETICK(uint16_t idTimer, uint16_t msg, uint32_t dwUser, uint32_t dwParam1, uint32_t dwParam2) {
  (void)idTimer, (void)msg, (void)dwUser, (void)dwParam1, (void)dwParam2;
  const uint32_t left = MaxDuration.load(kRelaxed);
  if (left == 0) return;  // the run's budget is spent
  MaxDuration.store(left - 1, kRelaxed);
  Bump(Duration);
  if (SkipTick.load(kAcquire)) return;
  RegionNode* node = ActiveNodePtr.load(kAcquire);
  if (!node) return;
  Bump(node->tickcount);
  Bump(CountsMirror.tickcount[NodeIndex(node)]);
  Bump(ActualTicks);
  CountPath(std::atomic_ref<uint16_t>(StackInx).load(kRelaxed));
}

W31_EXPORT void _RGAUGECODEREGIONBEGIN(uint16_t regionID) {
  if (StackInx >= kStackDepth) {
    StackFault("Code Region Stack Overflow: Profiling Terminated");
    return;
  }
  SkipTick.store(1, kRelease);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the stack's changes stay behind the guard
  NodePtrStack[StackInx] = ActiveNodePtr.load(kRelaxed);
  ++StackInx;
  PathSlot[StackInx] = kPathUnknown;  // found by the next tick
  // An ID past the table still pushes, so begins and ends stay paired, but
  // makes no node current: its ticks are counted in Duration only.
  ActiveNodePtr.store(regionID < kNodes ? &NodeArray[regionID] : nullptr, kRelease);
  SkipTick.store(0, kRelease);
}

W31_EXPORT void _RGAUGECODEREGIONEND(void) {
  if (StackInx == 0) {
    StackFault("Code Region Stack Underflow: Profiling Terminated");
    return;
  }
  SkipTick.store(1, kRelease);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  --StackInx;
  ActiveNodePtr.store(NodePtrStack[StackInx], kRelease);
  SkipTick.store(0, kRelease);
}

W31_EXPORT int16_t _RGAUGESTARTPROFILING(uint32_t maxseconds, uint16_t msgran) {
  if (Refused()) return 1;
  if (TimerID != 0) _RGAUGESTOPPROFILING();
  InTimerCalls = 1;
  TimerID = 0;
  SkipTick.store(1, kRelease);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ActiveNodePtr.store(&NodeArray[0], kRelease);
  StackInx = 0;
  PathSlot[0] = kPathUnknown;
  Duration.store(0, kRelaxed);

  if (timeGetDevCaps(&timercaps, sizeof timercaps) != TIMERR_NOERROR) {
    InTimerCalls = 0;
    return 1;
  }
  const uint16_t p = timercaps.wPeriodMin > msgran ? timercaps.wPeriodMin : msgran;
  uint16_t period = p >= timercaps.wPeriodMax ? timercaps.wPeriodMax : p;
  if (period == 0) period = 1;  // a device minimum of 0: never divide by it
  Granularity = period;
  MaxDuration.store(maxseconds * 1000u / Granularity, kRelaxed);

  timeBeginPeriod(period);
  TimerID = timeSetEvent(period, 0, &RGAUGETICK, 0, TIME_PERIODIC);
  // No timer is a run that never counts: end the period begun for it and
  // say so, as for capabilities that cannot be read.
  if (TimerID == 0) timeEndPeriod(period);
  SkipTick.store(0, kRelease);
  InTimerCalls = 0;
  return TimerID == 0 ? 1 : 0;
}

W31_EXPORT void _RGAUGELOGRESULTS(const char* filename) {
  if (TimerID != 0) _RGAUGESTOPPROFILING();
  // A standard stream, as "w" opens it; the layer keeps what became of its
  // bytes for the host (w31::LastFileError), since the log looks at none.
  FILE* fileptr = filename ? w31::OpenOutputFile(filename) : nullptr;
  if (!fileptr) return;

  const uint32_t duration = Duration.load(kRelaxed);
  const uint32_t actual = ActualTicks.load(kRelaxed);
  // The title holds the path whole, however long: it goes out as it stands,
  // never through the line buffer.
  WriteText(fileptr, "Run Gauge Log [");
  WriteText(fileptr, filename);
  WriteText(fileptr, "]:\n\n");
  Print(fileptr, "Profile Tick Granularity = %lums\n\n", static_cast<unsigned long>(Granularity));
  const float secduration = static_cast<float>(static_cast<double>(uint64_t{duration} * Granularity) / 1000.0);
  Print(fileptr, "Profile Duration = %03.2f seconds [%lu ticks]\n\n", static_cast<double>(secduration),
        static_cast<unsigned long>(duration));
  Print(fileptr, "Profile Histogram:\n\n");

  // The run is stopped: no tick reaches the counts any more.
  uint32_t maxticks = 0;
  for (const RegionNode& n : NodeArray) {
    if (n.nameptr && n.tickcount > maxticks) maxticks = n.tickcount;
  }
  char initstring[128];
  std::memset(initstring, 'X', 100);
  initstring[100] = 0;
  char string[128];
  for (uint16_t inx = 0; inx < kNodes; ++inx) {
    const RegionNode* nodeptr = &NodeArray[inx];
    if (!nodeptr->nameptr) continue;
    const uint32_t ticks = nodeptr->tickcount;
    std::memcpy(string, initstring, sizeof string);
    // A zero divisor (no tick charged to a named node, or none at all since
    // the counters were cleared) shows an empty bar and 000%.
    const uint32_t bar = maxticks ? ticks * 100u / maxticks : 0;
    string[bar < 100 ? bar : 100] = 0;
    const uint32_t percent = actual ? ticks * 100u / actual : 0;
    Print(fileptr, "#%2.2u %16.16s [%3.3lu%%]: %s\n", static_cast<unsigned>(inx), nodeptr->nameptr,
          static_cast<unsigned long>(percent), string);
  }
  Print(fileptr, "\n\n");
  std::fclose(fileptr);
}

W31_EXPORT void _RGAUGEASSIGNREGIONNAME(uint16_t regionID, const char* regionname) {
  if (regionID >= kNodes) return;  // past the table: ignored
  NodeArray[regionID].nameptr = regionname;
  CountsMirror.nameptr[regionID] = regionname;
}

W31_EXPORT void _RGAUGERESETCOUNTERS(void) {
  // Held off the tick, so that a node's count and its mirror are cleared
  // together and ActualTicks is their sum after it (a tick that falls inside
  // is counted in Duration only, as one inside a begin or end).
  const uint8_t was = HoldTick();
  ActualTicks.store(0, kRelaxed);
  for (uint16_t n = 0; n < kNodes; ++n) {
    Clear(NodeArray[n].tickcount);
    Clear(CountsMirror.tickcount[n]);
  }
  // The paths stay, so that a tick in between finds its cached path whole;
  // their counts go.
  for (uint32_t& t : PathTicks) Clear(t);
  for (uint32_t& t : OverflowTotal) Clear(t);
  ReleaseTick(was);
}

W31_EXPORT void _RGAUGERESET(void) {
  _RGAUGESTOPPROFILING();
  Granularity = 1;
  ActiveNodePtr.store(&NodeArray[0], kRelease);
  StackInx = 0;
  ActualTicks.store(0, kRelaxed);
  for (uint16_t n = 0; n < kNodes; ++n) {
    Clear(NodeArray[n].tickcount);
    NodeArray[n].nodeID = n;
    NodeArray[n].nameptr = nullptr;
  }
  NodeArray[0].nameptr = RootNodeName;
  std::memset(&CountsMirror, 0, sizeof CountsMirror);
  CountsMirror.nameptr[0] = RootNodeName;
  ClearPaths();
}

W31_EXPORT int16_t _RGAUGEREADCOUNTS(RGAUGECOUNTS* counts) {
  if (!counts) return 0;
#if W31_X86_64
  if (CopyPath == COPY_AVX512) return ReadCountsAvx512(counts);
  if (CopyPath == COPY_AVX2) return ReadCountsAvx2(counts);
#endif
  return ReadCountsPlain(counts);
}

W31_EXPORT int16_t _RGAUGEREADPATHS(RGAUGEPATHS* paths) {
  if (!paths || paths->size < sizeof(RGAUGEPATHS)) return 0;
  // Taken again when a tick fell inside, as the counts' read-out is.
  uint16_t used = 0;
  for (uint32_t duration = 0;;) {
    duration = Duration.load(kRelaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    used = PathsUsed;
    paths->ActualTicks = ActualTicks.load(kRelaxed);
    for (uint16_t n = 0; n < kNodes; ++n) {
      paths->own[n] = NodeArray[n].tickcount;
      paths->total[n] = OverflowTotal[n];
    }
    paths->overflow = PathTicks[kOverflow];
    paths->npaths = used;
    for (uint16_t p = 0; p < used; ++p)
      paths->path[p] = {PathKeys[p].parent, PathKeys[p].region, PathKeys[p].depth, PathTicks[p]};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (Duration.load(kRelaxed) == duration) break;
  }
  std::memset(&paths->path[used], 0, (kPaths - used) * sizeof(RGAUGEPATH));
  // Each region's total from the copy: a path's ticks count once for every
  // region on it, each region once however often it is open inside itself
  // (a parent comes first, so its set of regions is ready for its children).
  uint32_t open[kPaths];
  for (uint16_t p = 0; p < used; ++p) {
    const RGAUGEPATH& e = paths->path[p];
    open[p] = (e.parent == RGAUGE_NOPARENT ? 0u : open[e.parent]) | 1u << e.region;
    for (uint32_t r = open[p]; r; r &= r - 1) paths->total[__builtin_ctz(r)] += e.ticks;
  }
  return 1;
}

W31_EXPORT int16_t LIBMAIN(uint16_t hInstance, int16_t wDataSeg, int16_t wHeapSize, LPSTR lpCmdLine) {
  (void)hInstance, (void)wDataSeg, (void)wHeapSize, (void)lpCmdLine;
  _RGAUGERESET();
  return 1;
}

W31_EXPORT int16_t WEP(int16_t nParameter) {
  (void)nParameter;
  _RGAUGESTOPPROFILING();
  return 1;
}

namespace {
const w31::ExportEntry kRungaugeExports[] = {
    {1, "WEP", w31::AsFarProc(&WEP)},
    {2, "_RGAUGESTOPPROFILING", w31::AsFarProc(&_RGAUGESTOPPROFILING)},
    {3, "RGAUGETICK", w31::AsFarProc(&RGAUGETICK)},
    {4, "_RGAUGECODEREGIONBEGIN", w31::AsFarProc(&_RGAUGECODEREGIONBEGIN)},
    {5, "_RGAUGECODEREGIONEND", w31::AsFarProc(&_RGAUGECODEREGIONEND)},
    {6, "_RGAUGESTARTPROFILING", w31::AsFarProc(&_RGAUGESTARTPROFILING)},
    {7, "_RGAUGELOGRESULTS", w31::AsFarProc(&_RGAUGELOGRESULTS)},
    {8, "_RGAUGEASSIGNREGIONNAME", w31::AsFarProc(&_RGAUGEASSIGNREGIONNAME)},
    {9, "_RGAUGERESETCOUNTERS", w31::AsFarProc(&_RGAUGERESETCOUNTERS)},
    {10, "_RGAUGERESET", w31::AsFarProc(&_RGAUGERESET)},
    {11, "LIBMAIN", w31::AsFarProc(&LIBMAIN)},
    {12, "_RGAUGEREADCOUNTS", w31::AsFarProc(&_RGAUGEREADCOUNTS)},
    {13, "_RGAUGEREADPATHS", w31::AsFarProc(&_RGAUGEREADPATHS)},
};
}  // namespace

W31_MODULE(RUNGAUGE, kRungaugeExports, LIBMAIN, WEP)
