// Internal: interrupts off, inline, for the layer's own paths. A block
// queued from inside a completion callback holds interrupts off around its
// queue update; there they are off already, so the hold is two updates of a
// thread-local count and no call. The public w31::irq::Disable does the
// same out of line.
#pragma once

#include <atomic>
#include <cstdint>

namespace w31::irq::internal {

// The calling thread's interrupts-off depth (interrupt.cpp).
extern constinit __attribute__((tls_model("initial-exec"))) thread_local std::atomic<uint32_t> t_off;

// The outermost end: runs the raises held meanwhile (interrupt.cpp).
void LeaveOutermost() noexcept;

inline void Enter() noexcept {
  t_off.store(t_off.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Nothing the caller does next may move above the store.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void Leave() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const uint32_t depth = t_off.load(std::memory_order_relaxed);
  if (__builtin_expect(depth > 1, 1)) {
    t_off.store(depth - 1, std::memory_order_relaxed);
    return;
  }
  LeaveOutermost();
}

// cli ... sti for a scope, as w31::irq::Disable.
class Hold {
 public:
  Hold() noexcept { Enter(); }
  ~Hold() noexcept { Leave(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

}  // namespace w31::irq::internal
