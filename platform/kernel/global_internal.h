// Internal: blocks a device is reading. While a wave header or its data is
// queued, the device holds the selector it was queued by; GlobalFree refuses
// a block any of whose tiles is held, so the device never reads freed memory.
#pragma once

#include <cstdint>

namespace w31 {
// Counted, lock-free and async-signal-safe: a block is queued and handed
// back at interrupt time. Interrupt time: yes.
void HoldSelector(uint16_t sel) noexcept;
void ReleaseSelector(uint16_t sel) noexcept;
}  // namespace w31
