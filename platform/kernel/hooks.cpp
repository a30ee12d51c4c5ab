// The trace sink and the fault hook, and the ring that carries trace entries
// made at interrupt time over to task time.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kernel/hooks_internal.h"
#include "w31/interrupt.h"

namespace w31::trace {
namespace detail {
std::atomic<Sink> g_sink{nullptr};
}  // namespace detail

namespace {

constexpr int kMaxArgs = 6;
constexpr uint32_t kRingSize = 256;  // a power of two

// One entry made at interrupt time, formatted later. strings has bit i set
// when argument i was a string (shown as "?").
struct Pending {
  std::atomic<uint32_t> sequence{0};
  const char* module = nullptr;
  const char* format = nullptr;
  uint32_t args[kMaxArgs] = {};
  uint32_t strings = 0;
  int count = 0;
};

// A bounded multi-producer ring (one sequence number per cell): producers
// are interrupt callbacks on any thread, the consumer is task time under
// g_drain.
struct Ring {
  Pending cells[kRingSize];
  std::atomic<uint32_t> head{0};  // next to consume
  std::atomic<uint32_t> tail{0};  // next to claim
  std::atomic<uint32_t> lost{0};
  Ring() {
    for (uint32_t i = 0; i < kRingSize; ++i) cells[i].sequence.store(i, std::memory_order_relaxed);
  }
};

// Never destroyed: libraries' unload hooks may still trace at exit.
Ring& R() {
  static Ring* r = new Ring;
  return *r;
}
std::mutex& DrainLock() {
  static auto* m = new std::mutex;
  return *m;
}

bool IsFlag(char c) { return std::strchr("-+ #0123456789.", c) != nullptr; }

// Async-signal-safe: reads the arguments the format names, copies them.
void Push(const char* module, const char* format, va_list ap) noexcept {
  Ring& r = R();
  uint32_t pos = r.tail.load(std::memory_order_relaxed);
  Pending* cell;
  for (;;) {
    cell = &r.cells[pos % kRingSize];
    const uint32_t seq = cell->sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<int32_t>(seq - pos);
    if (diff == 0) {
      if (r.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      r.lost.fetch_add(1, std::memory_order_relaxed);
      return;  // full
    } else {
      pos = r.tail.load(std::memory_order_relaxed);
    }
  }
  cell->module = module;
  cell->format = format;
  cell->strings = 0;
  int n = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && IsFlag(*p)) ++p;
    if (!*p) break;
    if (n == kMaxArgs) break;
    if (*p == 's') {
      (void)va_arg(ap, const char*);
      cell->strings |= 1u << n;
      cell->args[n++] = 0;
    } else {
      cell->args[n++] = va_arg(ap, unsigned);
    }
  }
  cell->count = n;
  cell->sequence.store(pos + 1, std::memory_order_release);
}

// The entry's text, one conversion at a time.
std::string Format(const Pending& e) {
  std::string out;
  int n = 0;
  for (const char* p = e.format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* spec = p++;
    if (*p == '%') {
      out += '%';
      continue;
    }
    while (*p && IsFlag(*p)) ++p;
    if (!*p) break;
    char one[16];
    const size_t len = std::min<size_t>(static_cast<size_t>(p - spec + 1), sizeof one - 1);
    std::memcpy(one, spec, len);
    one[len] = 0;
    char text[64];
    if (n >= e.count) {
      out += '?';
    } else if (e.strings & (1u << n)) {
      one[len - 1] = 's';
      std::snprintf(text, sizeof text, one, "?");
      out += text;
    } else {
      std::snprintf(text, sizeof text, one, e.args[n]);
      out += text;
    }
    ++n;
  }
  return out;
}

void DrainLocked(Sink sink) {
  Ring& r = R();
  for (;;) {
    const uint32_t pos = r.head.load(std::memory_order_relaxed);
    Pending& cell = r.cells[pos % kRingSize];
    if (cell.sequence.load(std::memory_order_acquire) != pos + 1) break;
    const std::string text = sink ? Format(cell) : std::string();
    const char* module = cell.module;
    cell.sequence.store(pos + kRingSize, std::memory_order_release);
    r.head.store(pos + 1, std::memory_order_relaxed);
    if (sink) sink(module, text.c_str());
  }
  if (const uint32_t lost = r.lost.exchange(0)) {
    char text[64];
    std::snprintf(text, sizeof text, "trace(%u entries lost at interrupt time)", lost);
    if (sink) sink("KERNEL", text);
  }
}

}  // namespace

void SetSink(Sink sink) noexcept {
  std::lock_guard lock(DrainLock());
  DrainLocked(detail::g_sink.load());
  detail::g_sink.store(sink);
}

void Drain() noexcept {
  std::lock_guard lock(DrainLock());
  DrainLocked(detail::g_sink.load());
}

void EmitSlow(const char* module, const char* format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  if (irq::InInterrupt()) {
    Push(module, format, ap);
  } else {
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    std::lock_guard lock(DrainLock());
    const Sink sink = detail::g_sink.load();
    DrainLocked(sink);
    if (sink) sink(module, text);
  }
  va_end(ap);
}

}  // namespace w31::trace

namespace w31::fault {
namespace detail {
std::atomic<Hook> g_hook{nullptr};
}  // namespace detail

void SetHook(Hook hook) noexcept { detail::g_hook.store(hook); }

}  // namespace w31::fault
