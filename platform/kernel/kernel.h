// KERNEL: types, segmented memory, modules and program start-up of the
// 16-bit platform, rebuilt on Linux.
//
// Memory model. A far pointer is a 32-bit value: the 16-bit offset in the
// low half, the 16-bit selector in the high half. Selectors index the layer's
// own selector table; each selector maps to a host base address and a limit
// (the highest valid offset). Selectors step by 8 (__AHSHIFT is 3). A block
// over 64 KB gets one selector per 64 KB tile; each tile's selector covers the
// rest of the block from its own base, so a 32-bit offset from the first
// selector reaches the whole block.
//
//     HGLOBAL h = GlobalAlloc(GHND, 200000);
//     FarPtr<uint8_t> p = GlobalLock(h).as<uint8_t>();   // sel:0000
//     uint8_t* q = ResolveFar(HugeAdd(p, 70000), 1);      // (sel+8):1170
//     GlobalUnlock(h); GlobalFree(h);
//
// Resolving outside a selector's limit is a protection fault: it touches no
// memory and ends the program with a message naming selector, offset and
// limit. Resolution is inline, lock-free and async-signal-safe: it reads the
// selector table (below) and makes no call.
//
// Each call below ends its comment with whether it may be called at
// interrupt time (from a timer or wave callback, see kernel/interrupt.h):
// those that may take no lock and allocate nothing.
//
// What the installed headers of the layer (kernel, interrupt, mmsystem,
// user, gdi, wing) declare is its whole interface: libw31.so exports that
// and nothing else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#pragma GCC visibility push(default)

// ---------------------------------------------------------------- types

using HANDLE16 = uint16_t;
using HINSTANCE = uint16_t;
using HMODULE = uint16_t;
using HGLOBAL = uint16_t;
using HWND = uint16_t;
using HDC = uint16_t;
using HPALETTE = uint16_t;
using HBITMAP = uint16_t;
using HGDIOBJ = uint16_t;
using HWAVEOUT = uint16_t;
using BOOL16 = int16_t;
inline constexpr BOOL16 FALSE = 0;
inline constexpr BOOL16 TRUE = 1;

// A 32-bit segment:offset pointer to T. Layout is one little-endian 32-bit
// word, so it can stand in records whose offsets are fixed; its alignment is
// 1, since such records put pointers at any offset (the mixer record's
// nxtchan0buf lies at 62).
template <typename T>
struct __attribute__((packed)) FarPtr {
  uint32_t raw = 0;

  constexpr FarPtr() = default;
  constexpr explicit FarPtr(uint32_t value) : raw(value) {}
  constexpr FarPtr(uint16_t selector, uint16_t offset)
      : raw((uint32_t{selector} << 16) | offset) {}

  constexpr uint16_t selector() const { return static_cast<uint16_t>(raw >> 16); }
  constexpr uint16_t offset() const { return static_cast<uint16_t>(raw); }
  constexpr bool null() const { return raw == 0; }
  constexpr explicit operator bool() const { return raw != 0; }
  template <typename U>
  constexpr FarPtr<U> as() const { return FarPtr<U>(raw); }
  constexpr bool operator==(const FarPtr&) const = default;
};
static_assert(sizeof(FarPtr<void>) == 4 && alignof(FarPtr<void>) == 1);

using LPSTR = FarPtr<char>;
using LPVOID = FarPtr<void>;

constexpr uint16_t SELECTOROF(uint32_t fp) { return static_cast<uint16_t>(fp >> 16); }
constexpr uint16_t OFFSETOF(uint32_t fp) { return static_cast<uint16_t>(fp); }
constexpr uint32_t MAKELP(uint16_t sel, uint16_t off) { return (uint32_t{sel} << 16) | off; }

// ---------------------------------------------------------------- selectors

// The huge-pointer selector shift and increment (KERNEL ordinal 113).
inline constexpr uint16_t kAhShift = 3;
inline constexpr uint16_t kAhIncr = 1u << kAhShift;

// Huge-pointer addition: the offset is added in 32 bits and every carry out of
// the 16-bit offset adds the selector increment to the selector.
constexpr uint32_t HugeAddRaw(uint32_t fp, int32_t n) {
  int64_t total = int64_t{OFFSETOF(fp)} + n;
  int64_t tiles = total >> 16;  // arithmetic: negative n borrows
  uint16_t sel = static_cast<uint16_t>(SELECTOROF(fp) + tiles * kAhIncr);
  return MAKELP(sel, static_cast<uint16_t>(total & 0xFFFF));
}
template <typename T>
constexpr FarPtr<T> HugeAdd(FarPtr<T> p, int32_t n) { return FarPtr<T>(HugeAddRaw(p.raw, n)); }

namespace w31 {

// The selector table (a descriptor per selector), read inline by every
// resolve. Only the layer writes it, at task time under its lock: it
// publishes an entry by storing its size last (release), so a reader that
// sees the size sees the base. Readers take no lock. A selector is
// index << 3 | 7 (a local-table, ring-3 selector); entry 0, the null
// selector's, is never present.
struct SelectorEntry {
  std::atomic<uintptr_t> base;  // host address of offset 0
  std::atomic<uint32_t> size;   // bytes from base (the limit + 1); 0 while not present
};
inline constexpr uint32_t kSelectorEntries = 8192;
inline constexpr uint16_t kSelectorLowBits = 7;
// The layout is part of the binary interface: the table's symbol carries
// its version, so a library built against another layout does not load.
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(SelectorEntry) == 2 * sizeof(uintptr_t) && alignof(SelectorEntry) == alignof(uintptr_t));

extern "C" SelectorEntry w31_descriptor_table_v1[kSelectorEntries];

// End the program with one line on standard error. Interrupt time: yes.
[[noreturn]] void ProtectionFault(uint16_t sel, uint32_t offset, uint32_t limit, bool present) noexcept;
[[noreturn]] void OutOfMemory(const char* what, uint32_t size) noexcept;

// A selector's host base and size (its limit + 1), read once for several
// ranges; size 0 and false when the selector is not present. Interrupt
// time: yes.
inline bool SelectorSegment(uint16_t sel, uintptr_t* base, uint32_t* size) noexcept {
  *base = 0;
  *size = 0;
  if ((sel & 7) != kSelectorLowBits) return false;
  const SelectorEntry& e = w31_descriptor_table_v1[sel >> 3];
  *size = e.size.load(std::memory_order_acquire);
  *base = e.base.load(std::memory_order_relaxed);
  return *size != 0;
}

// Whether the n bytes at offset lie in a segment of this size. No range of
// one byte or more lies in a selector that is not present (size 0).
// Interrupt time: yes.
constexpr bool InSegment(uint32_t offset, uint32_t n, uint32_t size) noexcept { return uint64_t{offset} + n <= size; }

// Host address of the n bytes at sel:offset (32-bit offset), or null when
// the selector is not present or the range passes its limit. Interrupt
// time: yes.
inline void* LookupLinear(uint16_t sel, uint32_t offset, uint32_t n) noexcept {
  uintptr_t base;
  uint32_t size;
  if (!SelectorSegment(sel, &base, &size) || !InSegment(offset, n, size)) return nullptr;
  return reinterpret_cast<void*>(base + offset);
}

// Host address of n bytes at sel:offset (32-bit offset); faults when the range
// lies outside the selector's limit or the selector is not present.
// Interrupt time: yes.
inline void* ResolveLinear(uint16_t sel, uint32_t offset, uint32_t n) {
  uintptr_t base;
  uint32_t size;
  const bool present = SelectorSegment(sel, &base, &size);
  if (__builtin_expect(!present || !InSegment(offset, n, size), 0))
    ProtectionFault(sel, offset, present ? size - 1 : 0, present);
  return reinterpret_cast<void*>(base + offset);
}
// The same test without the fault: true when the n bytes are addressable.
// Interrupt time: yes.
inline bool RangeValid(uint16_t sel, uint32_t offset, uint32_t n) noexcept {
  uintptr_t base;
  uint32_t size;
  return SelectorSegment(sel, &base, &size) && InSegment(offset, n, size);
}
// Highest valid offset of a present selector (0 and false when not present).
// Interrupt time: yes.
inline bool SelectorLimit(uint16_t sel, uint32_t* limit) noexcept {
  uintptr_t base;
  uint32_t size;
  if (!SelectorSegment(sel, &base, &size)) return false;
  *limit = size - 1;
  return true;
}

// Selectors over host memory the caller already owns (a static buffer, a
// vector). Returns the first selector of the tiled run, 0 when the table is
// full. The range must outlive the selectors. Interrupt time: no.
uint16_t AllocHostSelectors(void* base, uint32_t size) noexcept;
// Interrupt time: no.
void FreeHostSelectors(uint16_t first) noexcept;

// RAII selectors over a host range. Interrupt time: no.
class HostSelector {
 public:
  HostSelector() = default;
  HostSelector(void* base, uint32_t size) : sel_(AllocHostSelectors(base, size)) {}
  ~HostSelector() { reset(); }
  HostSelector(const HostSelector&) = delete;
  HostSelector& operator=(const HostSelector&) = delete;
  HostSelector(HostSelector&& o) noexcept : sel_(o.sel_) { o.sel_ = 0; }
  HostSelector& operator=(HostSelector&& o) noexcept {
    if (this != &o) { reset(); sel_ = o.sel_; o.sel_ = 0; }
    return *this;
  }
  void reset() noexcept { if (sel_) FreeHostSelectors(sel_); sel_ = 0; }
  uint16_t selector() const { return sel_; }
  template <typename T = void>
  FarPtr<T> far(uint16_t offset = 0) const { return FarPtr<T>(sel_, offset); }
  explicit operator bool() const { return sel_ != 0; }

 private:
  uint16_t sel_ = 0;
};

}  // namespace w31

// Host address of n bytes at a far pointer (and the same test without the
// fault). Interrupt time: yes.
template <typename T>
inline T* ResolveFar(FarPtr<T> p, uint32_t n = sizeof(T)) {
  return static_cast<T*>(w31::ResolveLinear(p.selector(), p.offset(), n));
}
template <>
inline void* ResolveFar(FarPtr<void> p, uint32_t n) { return w31::ResolveLinear(p.selector(), p.offset(), n); }
template <typename T>
inline bool FarValid(FarPtr<T> p, uint32_t n = sizeof(T)) { return w31::RangeValid(p.selector(), p.offset(), n); }

// ---------------------------------------------------------------- global memory

inline constexpr uint16_t GMEM_FIXED = 0x0000;
inline constexpr uint16_t GMEM_MOVEABLE = 0x0002;
inline constexpr uint16_t GMEM_ZEROINIT = 0x0040;
inline constexpr uint16_t GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
inline constexpr uint16_t GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// Blocks stay put whether fixed or moveable; the handle is the block's first
// selector. GlobalAlloc returns 0 when the memory or the selectors run out.
// Interrupt time: none of these (they take the table's lock).
HGLOBAL GlobalAlloc(uint16_t flags, uint32_t size);
LPVOID GlobalLock(HGLOBAL h);            // sel:0, or null for a bad handle
BOOL16 GlobalUnlock(HGLOBAL h);          // nonzero while still locked
// 0 on success, else h: a bad handle, or a block a wave device is reading
// (it holds a queued header or its data), which is freed once it is back.
HGLOBAL GlobalFree(HGLOBAL h);
uint32_t GlobalSize(HGLOBAL h);          // 0 for a bad handle

// The run time's huge array allocation: one zeroed block of a 32-bit size at
// offset 0 of its first selector. Failure ends the program with an
// out-of-memory message; it never returns null. Interrupt time: no.
FarPtr<uint8_t> HugeArrayNew(uint32_t size);
void HugeArrayDelete(FarPtr<uint8_t> p);

// ---------------------------------------------------------------- files

namespace w31 {
// Buffered text-file output for the libraries: a standard stream on path,
// created or emptied as fopen(path, "w") does it, and written and closed
// with the standard calls (fputc, fprintf, fclose). Its bytes reach the file
// through the layer, which keeps what happened to them: a library may leave
// the results of its writes unexamined, and the program that called it can
// still tell a log that reached its file from one that a full disk, a
// device or a pipe whose reader left refused. Null, with errno, when path
// cannot be opened. Interrupt time: no.
FILE* OpenOutputFile(const char* path);
// Why the last file OpenOutputFile opened, or failed to open, did not reach
// its end whole: the system's reason for the open, the first write or the
// close that failed ("No space left on device"). Empty when it was written
// and closed whole, and before any was opened. Interrupt time: no.
std::string LastFileError();
}  // namespace w31

// ---------------------------------------------------------------- modules

using FARPROC = void (*)();

// An integer resource or ordinal in place of a name.
inline const char* MAKEINTRESOURCE(uint16_t id) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(id));
}

// LoadLibrary returns a value below 32 on failure, as on the old platform.
// Interrupt time: none of the module calls (they take the module list's lock).
inline constexpr HINSTANCE kLoadErrorFileNotFound = 2;
HINSTANCE LoadLibrary(const char* name);
void FreeLibrary(HINSTANCE h);
HMODULE GetModuleHandle(const char* name);
// By name, or by ordinal through MAKEINTRESOURCE. An absolute export (KERNEL
// ordinal 113) answers its value in the low bits of the result.
FARPROC GetProcAddress(HMODULE h, const char* name);

inline constexpr int16_t WEP_SYSTEM_EXIT = 1;
inline constexpr int16_t WEP_FREE_DLL = 0;

namespace w31 {

// One row of a module's export table: the truth that loaders and tests read.
struct ExportEntry {
  uint16_t ordinal;
  const char* name;
  FARPROC address;  // or an absolute value, for value exports
};

struct ModuleDefinition {
  const char* name;  // module name, upper case: "TWINMIX"
  const ExportEntry* exports;
  size_t count;
  // The load and unload entries of a library; null for other modules.
  int16_t (*libmain)(HINSTANCE hInstance, int16_t wDataSeg, int16_t wHeapSize, LPSTR lpCmdLine);
  int16_t (*wep)(int16_t nParameter);
};

// Called from a module's load-time constructor and unload-time destructor.
// Interrupt time: no.
HINSTANCE RegisterModule(const ModuleDefinition* def) noexcept;
void UnregisterModule(HINSTANCE h) noexcept;
// True once the process has begun to exit (WEP then gets WEP_SYSTEM_EXIT).
// Interrupt time: yes.
bool ProcessExiting() noexcept;

template <typename F>
inline FARPROC AsFarProc(F* f) { return reinterpret_cast<FARPROC>(f); }

}  // namespace w31

// Declares a module (a library, a program, or one built into the layer) with
// its export table, and its LIBMAIN and WEP (or nullptr, nullptr):
//
//     W31_MODULE(TWINMIX, kTwinmixExports, LIBMAIN, WEP)
//
// It defines the module's record, w31_module_TWINMIX, and nothing that runs.
// The build adds the load hooks (W31_MODULE_HOOKS) to the deliverable alone,
// so a test that links the same objects statically calls LIBMAIN and WEP
// itself. The build also reads the export table's rows, one per line in the
// form {ordinal, "NAME", ...}, to write the linker's list of exports.
#define W31_MODULE(NAME, EXPORTS, LIBMAIN_FN, WEP_FN)                                    \
  extern const ::w31::ModuleDefinition w31_module_##NAME;                                \
  const ::w31::ModuleDefinition w31_module_##NAME{#NAME, EXPORTS, sizeof(EXPORTS) / sizeof((EXPORTS)[0]), \
                                                  LIBMAIN_FN, WEP_FN};

// The load and unload hooks of a module: LIBMAIN runs once when the shared
// object is loaded (linked, dlopen or LoadLibrary) and WEP once when it is
// unloaded or the process exits.
#define W31_MODULE_HOOKS(NAME)                                                           \
  extern const ::w31::ModuleDefinition w31_module_##NAME;                                \
  namespace {                                                                            \
  HINSTANCE w31_module_instance = 0;                                                     \
  __attribute__((constructor)) void w31_module_load() {                                  \
    w31_module_instance = ::w31::RegisterModule(&w31_module_##NAME);                     \
    if (w31_module_##NAME.libmain) w31_module_##NAME.libmain(w31_module_instance, 0, 0, LPSTR{}); \
  }                                                                                      \
  __attribute__((destructor)) void w31_module_unload() {                                 \
    if (w31_module_##NAME.wep) w31_module_##NAME.wep(::w31::ProcessExiting() ? WEP_SYSTEM_EXIT : WEP_FREE_DLL); \
    ::w31::UnregisterModule(w31_module_instance);                                        \
  }                                                                                      \
  }

// Exported entries of a module: visible dynamic symbols with C names.
#define W31_EXPORT extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------- start-up

// The program's entry, called by the layer's main() with the instance handle,
// the previous instance (nonzero exactly when another copy of the same program
// runs for the same user), the command line and the show command. Its result
// becomes the exit code. Not at interrupt time: it is the task.
int16_t WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int16_t nCmdShow);

inline constexpr int16_t SW_SHOWNORMAL = 1;

namespace w31 {
// The previous-instance test by itself: holds a per-user claim on name for the
// life of the process (an abstract socket, released by the kernel when the
// process dies, however it dies). Returns false when another process holds it.
// Interrupt time: no.
bool ClaimInstance(const char* name) noexcept;
// The program name used for the claim (basename of the executable).
// Interrupt time: no.
const char* ProgramName() noexcept;
// Directory of the running executable, with a trailing slash. Interrupt
// time: no.
const char* ProgramDirectory() noexcept;
}  // namespace w31

#pragma GCC visibility pop
