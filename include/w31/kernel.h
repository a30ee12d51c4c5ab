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
//     SEGPTR p = GlobalLock(h);                                 // sel:0000
//     uint8_t* q = (uint8_t*)w31_ResolveFar(HugeAddRaw(p, 70000), 1);  // (sel+8):1170
//     GlobalUnlock(h); GlobalFree(h);
//
// The header is C (C11) and C++ (C++17 and later). Every call of the
// library has a C name and C types: a far or huge pointer is a SEGPTR (its
// 32-bit value), the layer's own calls are named w31_... (w31::mm::X of the
// C++ interface is w31_mm_X), and a text comes back into the caller's buffer
// (see "A text" below). For C++ the header adds, as inline code over those
// calls, the typed far pointer FarPtr<T>, RAII wrappers and the w31::
// namespaces with std::string.
//
// Resolving outside a selector's limit is a protection fault: it touches no
// memory and ends the program with a message naming selector, offset and
// limit. Resolution is inline, lock-free and async-signal-safe: it reads the
// selector table (below) and makes no call.
//
// Each call below ends its comment with whether it may be called at
// interrupt time (from a timer or wave callback, see w31/interrupt.h):
// those that may take no lock and allocate nothing.
//
// What the installed headers of the layer (kernel, interrupt, mmsystem,
// user, gdi, wing) declare is its whole interface: libw31.so exports that
// and nothing else.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#else
#include <stdbool.h>
#endif

// What C and C++ spell differently, for the layer's headers.
#ifdef __cplusplus
#define W31_BEGIN_C extern "C" {
#define W31_END_C }
#define W31_NOEXCEPT noexcept
#define W31_CONSTEXPR constexpr inline
#define W31_INLINE inline
#define W31_STATIC_ASSERT(e, why) static_assert(e, why)
// A pointer field of a record: the typed FarPtr<T> in C++, its 32-bit value
// in C; the same four bytes either way.
#define W31_FAR(T) FarPtr<T>
#else
#define W31_BEGIN_C
#define W31_END_C
#define W31_NOEXCEPT
#define W31_CONSTEXPR static inline
#define W31_INLINE static inline
#define W31_STATIC_ASSERT(e, why) _Static_assert(e, why)
#define W31_FAR(T) SEGPTR
#endif

#pragma GCC visibility push(default)

// ---------------------------------------------------------------- types

typedef uint16_t HANDLE16;
typedef uint16_t HINSTANCE;
typedef uint16_t HMODULE;
typedef uint16_t HGLOBAL;
typedef uint16_t HWND;
typedef uint16_t HDC;
typedef uint16_t HPALETTE;
typedef uint16_t HBITMAP;
typedef uint16_t HGDIOBJ;
typedef uint16_t HWAVEOUT;
typedef int16_t BOOL16;
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

// A far pointer as the library takes and gives it: one 32-bit value, the
// 16-bit offset in the low half, the 16-bit selector in the high half. A
// huge pointer is the same value, its offset carried into the selector
// (HugeAddRaw).
typedef uint32_t SEGPTR;
typedef SEGPTR LPSTR;
typedef SEGPTR LPVOID;
typedef SEGPTR HPSTR;

W31_CONSTEXPR uint16_t SELECTOROF(uint32_t fp) { return (uint16_t)(fp >> 16); }
W31_CONSTEXPR uint16_t OFFSETOF(uint32_t fp) { return (uint16_t)fp; }
W31_CONSTEXPR uint32_t MAKELP(uint16_t sel, uint16_t off) { return ((uint32_t)sel << 16) | off; }

// ---------------------------------------------------------------- selectors

// The huge-pointer selector shift and increment, also the absolute exports
// of the built-in module "KERNEL" at these ordinals (GetProcAddress below).
#define W31_AHSHIFT 3
#define W31_AHINCR (1 << W31_AHSHIFT)
#define KERNEL_ORD_AHSHIFT 113
#define KERNEL_ORD_AHINCR 114

// Huge-pointer addition: the offset is added in 32 bits and every carry out of
// the 16-bit offset adds the selector increment to the selector.
W31_CONSTEXPR uint32_t HugeAddRaw(uint32_t fp, int32_t n) {
  const int64_t total = (int64_t)OFFSETOF(fp) + n;
  const int64_t tiles = total >> 16;  // arithmetic: negative n borrows
  return MAKELP((uint16_t)(SELECTOROF(fp) + tiles * W31_AHINCR), (uint16_t)(total & 0xFFFF));
}

// The selector table (a descriptor per selector), read inline by every
// resolve. Only the layer writes it, at task time under its lock: it
// publishes an entry by storing its size last (release), so a reader that
// loads the size (acquire) sees the base. Both fields are only ever read and
// written atomically. Readers take no lock. A selector is index << 3 | 7 (a
// local-table, ring-3 selector); entry 0, the null selector's, is never
// present.
typedef struct w31_SelectorEntry {
  uintptr_t base;  // host address of offset 0
  uint32_t size;   // bytes from base (the limit + 1); 0 while not present
} w31_SelectorEntry;
#define W31_SELECTOR_ENTRIES 8192
#define W31_SELECTOR_LOW_BITS 7
// The layout is part of the binary interface: the table's symbol carries
// its version, so a library built against another layout does not load.
W31_STATIC_ASSERT(sizeof(w31_SelectorEntry) == 2 * sizeof(uintptr_t), "one entry is two words");

W31_BEGIN_C

extern w31_SelectorEntry w31_descriptor_table_v1[W31_SELECTOR_ENTRIES];

// End the program with one line on standard error. Interrupt time: yes.
__attribute__((noreturn)) void w31_ProtectionFault(uint16_t sel, uint32_t offset, uint32_t limit,
                                                   bool present) W31_NOEXCEPT;
__attribute__((noreturn)) void w31_OutOfMemory(const char* what, uint32_t size) W31_NOEXCEPT;

// Selectors over host memory the caller already owns (a static buffer, a
// vector), one per 64 KiB tile. Returns the first selector of the tiled run,
// or 0 for a size of 0, or when the table has no run of free entries that
// long. The range must outlive the selectors. Interrupt time: no.
uint16_t w31_AllocHostSelectors(void* base, uint32_t size) W31_NOEXCEPT;
// Frees the run that first starts; any other value is ignored. Interrupt
// time: no.
void w31_FreeHostSelectors(uint16_t first) W31_NOEXCEPT;

W31_END_C

// A selector's host base and size (its limit + 1), read once for several
// ranges; size 0 and false when the selector is not present. Interrupt
// time: yes.
W31_INLINE bool w31_SelectorSegment(uint16_t sel, uintptr_t* base, uint32_t* size) W31_NOEXCEPT {
  *base = 0;
  *size = 0;
  if ((sel & 7) != W31_SELECTOR_LOW_BITS) return false;
  const w31_SelectorEntry* e = &w31_descriptor_table_v1[sel >> 3];
  *size = __atomic_load_n(&e->size, __ATOMIC_ACQUIRE);
  *base = __atomic_load_n(&e->base, __ATOMIC_RELAXED);
  return *size != 0;
}

// Whether the n bytes at offset lie in a segment of this size. No range of
// one byte or more lies in a selector that is not present (size 0).
// Interrupt time: yes.
W31_CONSTEXPR bool w31_InSegment(uint32_t offset, uint32_t n, uint32_t size) W31_NOEXCEPT {
  return (uint64_t)offset + n <= size;
}

// Host address of the n bytes at sel:offset (32-bit offset), or null when
// the selector is not present or the range passes its limit. Interrupt
// time: yes.
W31_INLINE void* w31_LookupLinear(uint16_t sel, uint32_t offset, uint32_t n) W31_NOEXCEPT {
  uintptr_t base;
  uint32_t size;
  if (!w31_SelectorSegment(sel, &base, &size) || !w31_InSegment(offset, n, size)) return NULL;
  return (void*)(base + offset);
}

// Host address of n bytes at sel:offset (32-bit offset); faults when the range
// lies outside the selector's limit or the selector is not present.
// Interrupt time: yes.
W31_INLINE void* w31_ResolveLinear(uint16_t sel, uint32_t offset, uint32_t n) {
  uintptr_t base;
  uint32_t size;
  const bool present = w31_SelectorSegment(sel, &base, &size);
  if (__builtin_expect(!present || !w31_InSegment(offset, n, size), 0))
    w31_ProtectionFault(sel, offset, present ? size - 1 : 0, present);
  return (void*)(base + offset);
}
// The same test without the fault: true when the n bytes are addressable.
// Interrupt time: yes.
W31_INLINE bool w31_RangeValid(uint16_t sel, uint32_t offset, uint32_t n) W31_NOEXCEPT {
  uintptr_t base;
  uint32_t size;
  return w31_SelectorSegment(sel, &base, &size) && w31_InSegment(offset, n, size);
}
// Highest valid offset of a present selector (0 and false when not present).
// Interrupt time: yes.
W31_INLINE bool w31_SelectorLimit(uint16_t sel, uint32_t* limit) W31_NOEXCEPT {
  uintptr_t base;
  uint32_t size;
  if (!w31_SelectorSegment(sel, &base, &size)) return false;
  *limit = size - 1;
  return true;
}

// Host address of the n bytes a far pointer points at (faults as
// w31_ResolveLinear), and the same test without the fault. Interrupt time:
// yes.
W31_INLINE void* w31_ResolveFar(SEGPTR p, uint32_t n) { return w31_ResolveLinear(SELECTOROF(p), OFFSETOF(p), n); }
W31_INLINE bool w31_FarValid(SEGPTR p, uint32_t n) W31_NOEXCEPT {
  return w31_RangeValid(SELECTOROF(p), OFFSETOF(p), n);
}

// ---------------------------------------------------------------- global memory

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

W31_BEGIN_C

// Blocks stay put whether fixed or moveable; the handle is the block's first
// selector. Interrupt time: none of these (they take the table's lock).
//
// GlobalAlloc: a block of size bytes (zeroed with GMEM_ZEROINIT), or 0 for a
// size of 0, or when the memory or the selectors run out.
HGLOBAL GlobalAlloc(uint16_t flags, uint32_t size);
// The block's far pointer, sel:0 (the lock count goes up), or 0 for a handle
// that is not a live block.
LPVOID GlobalLock(HGLOBAL h);
// Nonzero while the block is still locked after this unlock; 0 once it is
// not, and for a bad handle or a block that was not locked.
BOOL16 GlobalUnlock(HGLOBAL h);
// 0 when the block is freed, locked or not; else h, nothing freed: a handle
// that is not a live block, or a block a wave device is reading (it holds a
// queued header or its data). Such a block stays; free it again once the
// device has handed the block back.
HGLOBAL GlobalFree(HGLOBAL h);
// The block's size in bytes as allocated, or 0 for a bad handle.
uint32_t GlobalSize(HGLOBAL h);

// The run time's huge array allocation: one zeroed block of a 32-bit size at
// offset 0 of its first selector (a size of 0 takes one byte). Failure ends
// the program with an out-of-memory message; it never returns null.
// HugeArrayDelete frees what HugeArrayNew returned (a block a wave device
// is reading stays, as GlobalFree says). Interrupt time: no.
HPSTR HugeArrayNew(uint32_t size);
void HugeArrayDelete(HPSTR p);

// ---------------------------------------------------------------- files

// Buffered text-file output for the libraries: a standard stream on path,
// created or emptied as fopen(path, "w") does it, and written and closed
// with the standard calls (fputc, fprintf, fclose). Its bytes reach the file
// through the layer, which keeps what happened to them: a library may leave
// the results of its writes unexamined, and the program that called it can
// still tell a log that reached its file from one that a full disk, a
// device or a pipe whose reader left refused. Null, with errno, when path
// cannot be opened. Interrupt time: no.
FILE* w31_OpenOutputFile(const char* path);
// Why the last file w31_OpenOutputFile opened, or failed to open, did not
// reach its end whole: the system's reason for the open, the first write or
// the close that failed ("No space left on device"), as a text (see below).
// Empty when it was written and closed whole, and before any was opened.
// Interrupt time: no.
size_t w31_LastFileError(char* buf, size_t size);

// ---------------------------------------------------------------- modules

typedef void (*FARPROC)(void);

W31_END_C

// An integer resource or ordinal in place of a name.
W31_INLINE const char* MAKEINTRESOURCE(uint16_t id) { return (const char*)(uintptr_t)id; }

// LoadLibrary returns a value below 32 on failure, as on the old platform.
#define W31_LOAD_ERROR_FILE_NOT_FOUND 2
#define WEP_SYSTEM_EXIT 1
#define WEP_FREE_DLL 0

// One row of a module's export table: the truth that loaders and tests read.
typedef struct w31_ExportEntry {
  uint16_t ordinal;
  const char* name;
  FARPROC address;  // or an absolute value, for value exports
} w31_ExportEntry;

typedef struct w31_ModuleDefinition {
  const char* name;  // module name, upper case: "TWINMIX"
  const w31_ExportEntry* exports;
  size_t count;
  // The load and unload entries of a library; null for other modules.
  int16_t (*libmain)(HINSTANCE hInstance, int16_t wDataSeg, int16_t wHeapSize, LPSTR lpCmdLine);
  int16_t (*wep)(int16_t nParameter);
} w31_ModuleDefinition;

W31_BEGIN_C

// Interrupt time: none of the module calls (they take the module list's lock).
//
// LoadLibrary: loads the module name ("TWINMIX", "twinmix.dll", a path: the
// name is its last part up to a dot, in any case), lib<name>.so beside the
// program, in ../lib beside it, beside the layer, then on the loader's
// path, and counts one more reference. Returns its instance handle (32 or
// above), or W31_LOAD_ERROR_FILE_NOT_FOUND for a null name, or when no
// module of that name is found or built in.
HINSTANCE LoadLibrary(const char* name);
// Drops one reference; the last unloads the library (its WEP runs). A
// handle that is not loaded is ignored. The layer's own modules stay.
void FreeLibrary(HINSTANCE h);
// The handle of a module loaded now (by name, as LoadLibrary takes it), or 0
// for a null name or a module not loaded.
HMODULE GetModuleHandle(const char* name);
// An export of module h by name, or by ordinal through MAKEINTRESOURCE (the
// modules' headers name their ordinals: TWINMIX_ORD_..., RGAUGE_ORD_...,
// WING_ORD_..., KERNEL_ORD_...). Null for a handle of no loaded module, a
// null name, or a name or ordinal the module does not export. An absolute
// export (KERNEL_ORD_AHSHIFT, KERNEL_ORD_AHINCR) answers its value in the
// low bits of the result.
FARPROC GetProcAddress(HMODULE h, const char* name);

// Called from a module's load-time constructor and unload-time destructor:
// w31_RegisterModule returns the module's handle (the same one for a record
// registered twice), or 0 when the module list is full. Interrupt time: no.
HINSTANCE w31_RegisterModule(const w31_ModuleDefinition* def) W31_NOEXCEPT;
void w31_UnregisterModule(HINSTANCE h) W31_NOEXCEPT;
// True once the process has begun to exit (WEP then gets WEP_SYSTEM_EXIT).
// Interrupt time: yes.
bool w31_ProcessExiting(void) W31_NOEXCEPT;

W31_END_C

// Declares a module (a library, a program, or one built into the layer) with
// its export table, and its LIBMAIN and WEP (or null, null):
//
//     W31_MODULE(TWINMIX, kTwinmixExports, LIBMAIN, WEP)
//
// It defines the module's record, w31_module_TWINMIX, and nothing that runs.
// The build adds the load hooks (W31_MODULE_HOOKS) to the deliverable alone,
// so a test that links the same objects statically calls LIBMAIN and WEP
// itself. The build also reads the export table's rows, one per line in the
// form {ordinal, "NAME", ...}, to write the linker's list of exports.
#define W31_MODULE(NAME, EXPORTS, LIBMAIN_FN, WEP_FN)                                                                 \
  extern const w31_ModuleDefinition w31_module_##NAME;                                                                \
  const w31_ModuleDefinition w31_module_##NAME = {#NAME, EXPORTS, sizeof(EXPORTS) / sizeof((EXPORTS)[0]), LIBMAIN_FN, \
                                                  WEP_FN};

// The load and unload hooks of a module: LIBMAIN runs once when the shared
// object is loaded (linked, dlopen or LoadLibrary) and WEP once when it is
// unloaded or the process exits.
#define W31_MODULE_HOOKS(NAME)                                                                               \
  extern const w31_ModuleDefinition w31_module_##NAME;                                                       \
  static HINSTANCE w31_module_instance = 0;                                                                  \
  __attribute__((constructor)) static void w31_module_load(void) {                                           \
    w31_module_instance = w31_RegisterModule(&w31_module_##NAME);                                            \
    if (w31_module_##NAME.libmain) w31_module_##NAME.libmain(w31_module_instance, 0, 0, 0);                  \
  }                                                                                                          \
  __attribute__((destructor)) static void w31_module_unload(void) {                                          \
    if (w31_module_##NAME.wep) w31_module_##NAME.wep(w31_ProcessExiting() ? WEP_SYSTEM_EXIT : WEP_FREE_DLL); \
    w31_UnregisterModule(w31_module_instance);                                                               \
  }

// Exported entries of a module: visible dynamic symbols with C names.
#ifdef __cplusplus
#define W31_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define W31_EXPORT __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------- start-up

#define SW_SHOWNORMAL 1

W31_BEGIN_C

// The program's entry, called by the layer's main() with the instance handle,
// the previous instance (nonzero exactly when another copy of the same program
// runs for the same user), the command line and the show command. Its result
// becomes the exit code. Not at interrupt time: it is the task.
int16_t WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int16_t nCmdShow);

// The previous-instance test by itself: holds a per-user claim on name for the
// life of the process (an abstract socket, released by the kernel when the
// process dies, however it dies). Returns false when another process holds it
// (the bind is refused); true when the claim is made, and when no socket can
// be made to tell (it then runs as the only copy). Interrupt time: no.
bool w31_ClaimInstance(const char* name) W31_NOEXCEPT;
// The program name used for the claim (basename of the executable).
// Interrupt time: no.
const char* w31_ProgramName(void) W31_NOEXCEPT;
// Directory of the running executable, with a trailing slash. Interrupt
// time: no.
const char* w31_ProgramDirectory(void) W31_NOEXCEPT;

W31_END_C

// A text the layer gives (an error's words, a file's path) comes back as
// snprintf gives one: at most size bytes are written to the caller's
// buffer, the terminating NUL among them (nothing when size is 0), and the
// result is the whole text's length without its NUL, so a result of size or
// more says the text was cut short. The C++ calls below give std::string.

#pragma GCC visibility pop

// ---------------------------------------------------------------- C++

#ifdef __cplusplus

// A 32-bit segment:offset pointer to T, for C++: the SEGPTR value, typed.
// Layout is one little-endian 32-bit word, so it can stand in records whose
// offsets are fixed; its alignment is 1, since such records put pointers at
// any offset (the mixer record's nxtchan0buf lies at 62).
template <typename T>
struct __attribute__((packed)) FarPtr {
  uint32_t raw = 0;

  constexpr FarPtr() = default;
  constexpr explicit FarPtr(uint32_t value) : raw(value) {}
  constexpr FarPtr(uint16_t selector, uint16_t offset) : raw((uint32_t{selector} << 16) | offset) {}

  constexpr uint16_t selector() const { return static_cast<uint16_t>(raw >> 16); }
  constexpr uint16_t offset() const { return static_cast<uint16_t>(raw); }
  constexpr bool null() const { return raw == 0; }
  constexpr explicit operator bool() const { return raw != 0; }
  template <typename U>
  constexpr FarPtr<U> as() const {
    return FarPtr<U>(raw);
  }
  constexpr bool operator==(const FarPtr& o) const { return raw == o.raw; }
  constexpr bool operator!=(const FarPtr& o) const { return raw != o.raw; }
};
static_assert(sizeof(FarPtr<void>) == 4 && alignof(FarPtr<void>) == 1);

inline constexpr uint16_t kAhShift = W31_AHSHIFT;
inline constexpr uint16_t kAhIncr = W31_AHINCR;
inline constexpr HINSTANCE kLoadErrorFileNotFound = W31_LOAD_ERROR_FILE_NOT_FOUND;

template <typename T>
constexpr FarPtr<T> HugeAdd(FarPtr<T> p, int32_t n) {
  return FarPtr<T>(HugeAddRaw(p.raw, n));
}

inline void HugeArrayDelete(FarPtr<uint8_t> p) { HugeArrayDelete(p.raw); }

namespace w31 {

using SelectorEntry = ::w31_SelectorEntry;
using ::w31_descriptor_table_v1;
inline constexpr uint32_t kSelectorEntries = W31_SELECTOR_ENTRIES;
inline constexpr uint16_t kSelectorLowBits = W31_SELECTOR_LOW_BITS;

[[noreturn]] inline void ProtectionFault(uint16_t sel, uint32_t offset, uint32_t limit, bool present) noexcept {
  w31_ProtectionFault(sel, offset, limit, present);
}
[[noreturn]] inline void OutOfMemory(const char* what, uint32_t size) noexcept { w31_OutOfMemory(what, size); }
inline bool SelectorSegment(uint16_t sel, uintptr_t* base, uint32_t* size) noexcept {
  return w31_SelectorSegment(sel, base, size);
}
constexpr bool InSegment(uint32_t offset, uint32_t n, uint32_t size) noexcept { return w31_InSegment(offset, n, size); }
inline void* LookupLinear(uint16_t sel, uint32_t offset, uint32_t n) noexcept {
  return w31_LookupLinear(sel, offset, n);
}
inline void* ResolveLinear(uint16_t sel, uint32_t offset, uint32_t n) { return w31_ResolveLinear(sel, offset, n); }
inline bool RangeValid(uint16_t sel, uint32_t offset, uint32_t n) noexcept { return w31_RangeValid(sel, offset, n); }
inline bool SelectorLimit(uint16_t sel, uint32_t* limit) noexcept { return w31_SelectorLimit(sel, limit); }
inline uint16_t AllocHostSelectors(void* base, uint32_t size) noexcept { return w31_AllocHostSelectors(base, size); }
inline void FreeHostSelectors(uint16_t first) noexcept { w31_FreeHostSelectors(first); }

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
    if (this != &o) {
      reset();
      sel_ = o.sel_;
      o.sel_ = 0;
    }
    return *this;
  }
  void reset() noexcept {
    if (sel_) FreeHostSelectors(sel_);
    sel_ = 0;
  }
  uint16_t selector() const { return sel_; }
  template <typename T = void>
  FarPtr<T> far(uint16_t offset = 0) const {
    return FarPtr<T>(sel_, offset);
  }
  explicit operator bool() const { return sel_ != 0; }

 private:
  uint16_t sel_ = 0;
};

using ExportEntry = ::w31_ExportEntry;
using ModuleDefinition = ::w31_ModuleDefinition;
inline HINSTANCE RegisterModule(const ModuleDefinition* def) noexcept { return w31_RegisterModule(def); }
inline void UnregisterModule(HINSTANCE h) noexcept { w31_UnregisterModule(h); }
inline bool ProcessExiting() noexcept { return w31_ProcessExiting(); }

template <typename F>
inline FARPROC AsFarProc(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

inline bool ClaimInstance(const char* name) noexcept { return w31_ClaimInstance(name); }
inline const char* ProgramName() noexcept { return w31_ProgramName(); }
inline const char* ProgramDirectory() noexcept { return w31_ProgramDirectory(); }
inline FILE* OpenOutputFile(const char* path) { return w31_OpenOutputFile(path); }

namespace detail {
// A text the layer writes into a buffer (see above), as a std::string: read
// into a buffer of the size the first read said, again if it grew meanwhile.
template <typename Read>
inline std::string Text(Read read) {
  char small[256];
  size_t n = read(small, sizeof small);
  if (n < sizeof small) return std::string(small, n);
  for (;;) {
    std::string s(n + 1, '\0');
    const size_t m = read(s.data(), s.size());
    if (m <= n) {
      s.resize(m);
      return s;
    }
    n = m;
  }
}
}  // namespace detail

inline std::string LastFileError() {
  return detail::Text([](char* b, size_t n) { return w31_LastFileError(b, n); });
}

}  // namespace w31

// Host address of n bytes at a far pointer (and the same test without the
// fault). Interrupt time: yes.
template <typename T>
inline T* ResolveFar(FarPtr<T> p, uint32_t n = sizeof(T)) {
  return static_cast<T*>(w31_ResolveLinear(p.selector(), p.offset(), n));
}
template <>
inline void* ResolveFar(FarPtr<void> p, uint32_t n) {
  return w31_ResolveLinear(p.selector(), p.offset(), n);
}
template <typename T>
inline bool FarValid(FarPtr<T> p, uint32_t n = sizeof(T)) {
  return w31_RangeValid(p.selector(), p.offset(), n);
}

#endif  // __cplusplus
