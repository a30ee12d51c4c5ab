// Internal: the selector table's bookkeeping, for the tests (through the
// layer's internal build).
#pragma once

#include <cstdint>

#pragma GCC visibility push(default)

namespace w31 {
// Number of selectors in use, for leak tests. Interrupt time: no.
uint32_t SelectorsInUse() noexcept;
}  // namespace w31

#pragma GCC visibility pop
