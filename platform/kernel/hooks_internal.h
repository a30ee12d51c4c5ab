// Internal: the two hooks through which a backend watches the layer's calls
// and makes them fail, so that the modules never name a backend.
//
// Trace. Each module reports the calls it takes as one line of text,
// "name(arg, arg)", through trace::Emit. With no sink registered, Emit costs
// one load and one well-predicted branch; nothing is formatted.
//
// From interrupt time (an interrupt callback on this thread, or anything it
// calls) Emit formats nothing and takes no lock: it copies the format pointer
// and up to six integer arguments into a fixed lock-free ring, and the entry
// is formatted and handed to the sink at task time, by the next Emit or by
// Drain, in the order the entries were made. A string argument is not copied
// at interrupt time: it shows as "?". A full ring drops the entry and counts
// it; the next drain reports how many were lost.
//
// Fault. A call that can fail asks fault::Take(name) first and fails as it
// documents when the answer is true. With no hook registered, Take is one
// load and a branch, and false. The hook may be asked at interrupt time, so
// it must be lock-free and async-signal-safe.
#pragma once

#include <atomic>

#pragma GCC visibility push(default)

namespace w31::trace {

// module: the old module's name ("MMSYSTEM"); text: one entry, task time.
using Sink = void (*)(const char* module, const char* text);

namespace detail {
extern std::atomic<Sink> g_sink;
}  // namespace detail

// Registers the sink (null: none). Task time only.
void SetSink(Sink sink) noexcept;

inline bool Listening() noexcept { return detail::g_sink.load(std::memory_order_relaxed) != nullptr; }

void EmitSlow(const char* module, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// One entry: text as it stands, or printf-like with the conversions d, i, u,
// x, X and c (integers of at most 32 bits, with flags, width and precision)
// and s.
inline void Emit(const char* module, const char* text) noexcept {
  if (__builtin_expect(Listening(), 0)) EmitSlow(module, "%s", text);
}
template <typename... Args>
inline void Emit(const char* module, const char* format, Args... args) noexcept {
  if (__builtin_expect(Listening(), 0)) EmitSlow(module, format, args...);
}

// Hands every entry still in the interrupt-time ring to the sink. Task time.
void Drain() noexcept;

}  // namespace w31::trace

namespace w31::fault {

// True when the call named must fail this once.
using Hook = bool (*)(const char* call);

namespace detail {
extern std::atomic<Hook> g_hook;
}  // namespace detail

void SetHook(Hook hook) noexcept;

inline bool Take(const char* call) noexcept {
  const Hook h = detail::g_hook.load(std::memory_order_relaxed);
  return __builtin_expect(h != nullptr, 0) && h(call);
}

}  // namespace w31::fault

#pragma GCC visibility pop
